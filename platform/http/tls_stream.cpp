#include "platform/http/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstdint>

namespace http::detail {
namespace {

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a
// connection the client has reset; this one sends with MSG_NOSIGNAL, so
// that the server never depends on the process ignoring the signal.
int socketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

bool retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int bioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(socketOf(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && retryable(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int bioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(socketOf(bio), data, static_cast<std::size_t>(size), 0);
  if (n < 0 && retryable(errno)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long bioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "session socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioControl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

// A server-side SSL of ctx on the socket, or nullptr.
SSL* newSsl(SSL_CTX* ctx, int fd) {
  const BIO_METHOD* method = socketMethod();
  if (method == nullptr) return nullptr;
  SSL* ssl = SSL_new(ctx);
  BIO* bio = BIO_new(method);
  if (ssl == nullptr || bio == nullptr) {
    SSL_free(ssl);
    BIO_free(bio);
    return nullptr;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  SSL_set_bio(ssl, bio, bio);
  // Release: the record buffers go back to the heap whenever they are
  // empty, which is most of an idle connection's memory otherwise.
  // Partial writes: a write completes with what one record took.
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE);
  SSL_set_accept_state(ssl);
  return ssl;
}

}  // namespace

TlsStream::TlsStream(Socket&& socket, ssl_st* ssl) : socket_(std::move(socket)), ssl_(ssl) {
  // OpenSSL reads and writes the descriptor itself and must never block.
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

TlsStream::TlsStream(TlsStream&& other) noexcept
    : socket_(std::move(other.socket_)), ssl_(std::exchange(other.ssl_, nullptr)), shutdownOnRead_(other.shutdownOnRead_) {}

TlsStream::~TlsStream() { SSL_free(ssl_); }

bool TlsStream::HasPending() const { return SSL_has_pending(ssl_) == 1; }

TlsStream::Step TlsStream::attempt(Operation op, void* data, std::size_t size) {
  ERR_clear_error();
  int result = 0;
  std::size_t bytes = 0;
  switch (op) {
    case Operation::handshake:
      result = SSL_do_handshake(ssl_);
      break;
    case Operation::read:
      if (size == 0) return {Step::done, 0, {}};
      result = SSL_read_ex(ssl_, data, size, &bytes);
      break;
    case Operation::write:
      if (size == 0) return {Step::done, 0, {}};
      result = SSL_write_ex(ssl_, data, size, &bytes);
      break;
    case Operation::shutdown:
      // 0: our close_notify is out; the second call waits for the client's.
      result = SSL_shutdown(ssl_);
      if (result == 0) result = SSL_shutdown(ssl_);
      break;
  }
  int savedErrno = errno;
  if (result == 1) return {Step::done, bytes, {}};
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return {Step::wantRead, 0, {}};
    case SSL_ERROR_WANT_WRITE:
      return {Step::wantWrite, 0, {}};
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0) {
        if (savedErrno == 0) return {Step::failed, 0, boost::asio::error::eof};
        return {Step::failed, 0, boost::system::error_code(savedErrno, boost::system::system_category())};
      }
      break;
    case SSL_ERROR_ZERO_RETURN:
      return {Step::failed, 0, boost::asio::error::eof};
    default:
      break;
  }
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return {Step::failed, 0, boost::asio::error::eof};
  return {Step::failed, 0, boost::system::error_code(static_cast<int>(code), boost::asio::error::get_ssl_category())};
}

std::optional<TlsStream> TlsStream::Over(Socket&& socket, ssl_ctx_st* context) {
  // The SSL holds a reference of its own to the context.
  SSL* ssl = context != nullptr ? newSsl(context, socket.native_handle()) : nullptr;
  if (context != nullptr) SSL_CTX_free(context);
  if (ssl == nullptr) {
    ERR_clear_error();
    boost::system::error_code ignored;
    socket.close(ignored);
    return std::nullopt;
  }
  return std::optional<TlsStream>(std::in_place, std::move(socket), ssl);
}

}  // namespace http::detail
