#pragma once

#include <functional>
#include <vector>

#include "platform/errors/error.h"
#include "platform/http/http.h"

namespace server {

struct Request;

// One middleware step: returns with Error empty to let the request go on,
// or sets Error and answers the client itself (normally through Fail).
using HandlerFunc = std::function<void(Request&)>;

// One metrics request as the middleware chain sees it.
struct Request {
  const http::Request* Request;              // the incoming request, borrowed
  http::ResponseWriter* ResponseWriter;      // the response under construction, borrowed
  errors::Error Error;                       // set by a step to end the request
  const std::vector<HandlerFunc>* handlers;  // the chain this request runs through

  // Answers with the given status, Content-Type "text/html" and the text of
  // Error as the body, exactly.
  void Fail(int status);
};

Request NewRequest(const http::Request& request, http::ResponseWriter& response,
                   const std::vector<HandlerFunc>& handlers);

}  // namespace server
