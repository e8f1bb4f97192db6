/*
 * Ties a request to its response and middleware chain, and writes a step's refusal in order:
 * content type, status, then Error's text.
 */
#include "internal/server/request.h"

namespace server {

Request NewRequest(const http::Request& request, http::ResponseWriter& response,
                   const std::vector<HandlerFunc>& handlers) {
  return server::Request{&request, &response, {}, &handlers};
}

void Request::Fail(int status) {
  ResponseWriter->header().Set("Content-Type", "text/html");
  ResponseWriter->WriteHeader(status);
  ResponseWriter->Write(Error.message());
}

}  // namespace server
