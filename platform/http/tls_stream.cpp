#include "platform/http/tls_stream.h"

#include <openssl/ssl.h>

#include <exception>

namespace http::detail {

void OpenTls(Socket&& socket, LoopConnections& loop, const ServeContext& context) {
  using Session = Session<TlsStream>;
  ssl_ctx_st* handle = (*context.tlsContext)();
  std::optional<TlsStream> stream;
  try {
    if (handle != nullptr) {
      // Takes over the reference; the stream's SSL holds one of its own.
      boost::asio::ssl::context ctx(handle);
      handle = nullptr;
      stream.emplace(std::move(socket), ctx);
    }
  } catch (const std::exception&) {
    // Out of memory in OpenSSL: this client is turned away, the server goes on.
  }
  if (handle != nullptr) SSL_CTX_free(handle);
  if (!stream) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  Session::Start(std::make_shared<Session>(std::move(*stream), loop, context));
}

}  // namespace http::detail
