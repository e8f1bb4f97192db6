#pragma once

// Beast's push parser, filling an http::Request directly: no intermediate
// field container, and the body is counted against the limit and dropped
// (no handler reads request bodies).

#include <boost/beast/core/string.hpp>
// GCC 12 with the sanitizers sees a boost::optional in the parser as
// maybe-uninitialized; the warning is about Boost's code, not ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#pragma GCC diagnostic pop
#include <string_view>

#include "platform/http/http.h"
#include "platform/text/text.h"

namespace http::detail {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {}

  // The request asked for "100 Continue" before it sends its body.
  bool ExpectsContinue() const { return expectContinue_; }
  // The HTTP version as sent: 10 for 1.0, 11 for 1.1, 20 for 2.0, ...
  int Version() const { return version_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;
  using field = boost::beast::http::field;
  using verb = boost::beast::http::verb;

  static std::string_view view(string_view s) { return {s.data(), s.size()}; }

  void on_request_impl(verb, string_view method, string_view target, int version, error_code&) override {
    request_.method.assign(view(method));
    request_.target.assign(view(target));
    version_ = version;
    request_.version = version == 10 ? 10 : 11;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(field name, string_view nameText, string_view value, error_code&) override {
    if (name == field::expect && text::EqualFold(std::string_view(value.data(), value.size()), "100-continue")) expectContinue_ = true;
    request_.header.Add(view(nameText), std::string(view(value)));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return body.size(); }
  void on_finish_impl(error_code&) override {}

  Request& request_;
  int version_ = 11;
  bool expectContinue_ = false;
};

}  // namespace http::detail
