// The server with TLS under its sessions, against an OpenSSL client on a
// plain socket, so that a test can also speak plain HTTP or nothing at all.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/http/http.h"
#include "platform/http/test_socket.h"

namespace http {
namespace {

using namespace std::chrono_literals;

// Bounds a hang so that it fails the test instead of blocking the run.
constexpr auto prompt = 10s;

// A server context with a fresh self-signed EC certificate.
SSL_CTX* newServerContext() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

int connectTo(unsigned short port) {
  bool connected = false;
  int fd = testutil::ConnectLoopback(port, prompt, &connected);
  EXPECT_TRUE(connected);
  return fd;
}

// Everything the server sends until it closes; "timeout" when it does not.
std::string readToEnd(int fd) {
  std::string got;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) return got;
    if (n < 0) return errno == EAGAIN ? "timeout" : got;
    got.append(chunk, static_cast<std::size_t>(n));
  }
}

class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto mux = std::make_shared<ServeMux>();
    ASSERT_FALSE(mux->Handle("/", [](ResponseWriter& w, const Request&) { w.Write("hello over tls"); }));
    ServerOptions options;
    options.ioThreads = 1;
    options.workerThreads = 1;
    options.headTimeout = 200ms;  // a handshake that never comes ends soon
    std::shared_ptr<SSL_CTX> ctx(newServerContext(), SSL_CTX_free);
    options.tlsContext = [ctx, acquired = acquired_] {
      acquired->fetch_add(1);
      SSL_CTX_up_ref(ctx.get());
      return ctx.get();
    };
    server_ = std::make_unique<Server>("127.0.0.1:0", mux, options);
    ASSERT_FALSE(server_->Listen());
    serving_ = std::async(std::launch::async, [this] { return server_->ListenAndServe(); });
  }
  void TearDown() override {
    EXPECT_FALSE(server_->Shutdown(std::chrono::steady_clock::now() + prompt));
    ASSERT_EQ(serving_.wait_for(prompt), std::future_status::ready);
  }

  std::shared_ptr<std::atomic<int>> acquired_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<Server> server_;
  std::future<errors::Error> serving_;
};

TEST_F(TlsServerTest, RequestOverTlsEndsWithCloseNotify) {
  int fd = connectTo(server_->Port());
  SSL_CTX* clientCtx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(clientCtx);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
  std::string got;
  char chunk[4096];
  int n;
  while ((n = SSL_read(ssl, chunk, sizeof chunk)) > 0) got.append(chunk, static_cast<std::size_t>(n));
  // The response, then a clean TLS end rather than a bare TCP close.
  EXPECT_EQ(SSL_get_error(ssl, n), SSL_ERROR_ZERO_RETURN);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("\r\n\r\nhello over tls"), std::string::npos) << got;
  EXPECT_EQ(SSL_shutdown(ssl), 1);
  SSL_free(ssl);
  SSL_CTX_free(clientCtx);
  ::close(fd);
  EXPECT_EQ(acquired_->load(), 1);
}

// Between two requests the connection is parked apart from Asio; the
// stream goes on where it was.
TEST_F(TlsServerTest, KeepAliveAfterAPause) {
  int fd = connectTo(server_->Port());
  SSL_CTX* clientCtx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(clientCtx);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  for (std::string extra : {"", "Connection: close\r\n"}) {
    std::this_thread::sleep_for(300ms);  // a few sweeps, well within the idle timeout
    std::string request = "GET / HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
    ASSERT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
    std::string got;
    char chunk[4096];
    while (got.find("hello over tls") == std::string::npos) {
      int n = SSL_read(ssl, chunk, sizeof chunk);
      ASSERT_GT(n, 0) << got;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  }
  char byte;
  EXPECT_EQ(SSL_read(ssl, &byte, 1), 0);
  EXPECT_EQ(SSL_get_error(ssl, 0), SSL_ERROR_ZERO_RETURN);
  SSL_free(ssl);
  SSL_CTX_free(clientCtx);
  ::close(fd);
}

TEST_F(TlsServerTest, PlainHttpAndSilenceEndInAClose) {
  int plain = connectTo(server_->Port());
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(plain, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string got = readToEnd(plain);
  EXPECT_NE(got, "timeout");
  EXPECT_EQ(got.find("HTTP/"), std::string::npos) << got;
  ::close(plain);

  // A client that connects and never starts the handshake meets the head deadline.
  int silent = connectTo(server_->Port());
  EXPECT_EQ(readToEnd(silent), "");
  ::close(silent);
  EXPECT_EQ(acquired_->load(), 2);
}

}  // namespace
}  // namespace http
