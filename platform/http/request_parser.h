#pragma once

// Beast's push parser, filling an http::Request directly: no intermediate
// field container, and the body is counted against the limit and dropped
// (no handler reads request bodies).
//
// A body is framed by Content-Length or by the chunked coding alone. Any
// other Transfer-Encoding (gzip, identity, chunked under another coding, a
// second field, one on HTTP/1.0, which has no chunked coding) is refused
// with bad_transfer_encoding before the body: a proxy in front may end
// such a body elsewhere, and the bytes between would pass as a request of
// their own. Beast itself refuses Content-Length beside chunked.

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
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
  // The request line is in: a head over the limit before it is a target too long.
  bool HasRequestLine() const { return hasRequestLine_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;
  using field = boost::beast::http::field;
  using verb = boost::beast::http::verb;

  static std::string_view view(string_view s) { return {s.data(), s.size()}; }

  // The one Transfer-Encoding value a body may be framed by.
  static bool isChunkedAlone(std::string_view value) {
    constexpr std::string_view whitespace = " \t";
    std::size_t first = value.find_first_not_of(whitespace);
    if (first == std::string_view::npos) return false;
    value = value.substr(first, value.find_last_not_of(whitespace) + 1 - first);
    return text::EqualFold(value, "chunked");
  }

  void on_request_impl(verb, string_view method, string_view target, int version, error_code&) override {
    request_.method.assign(view(method));
    request_.target.assign(view(target));
    version_ = version;
    request_.version = version == 10 ? 10 : 11;
    hasRequestLine_ = true;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(field name, string_view nameText, string_view value, error_code& ec) override {
    if (name == field::transfer_encoding) {
      if (sawTransferEncoding_ || version_ != 11 || !isChunkedAlone(view(value))) {
        ec = boost::beast::http::error::bad_transfer_encoding;
        return;
      }
      sawTransferEncoding_ = true;
    }
    if (name == field::expect && text::EqualFold(std::string_view(value.data(), value.size()), "100-continue")) expectContinue_ = true;
    request_.header.Add(view(nameText), std::string(view(value)));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  // Whitespace between a chunk's size and its extension is refused: strict
  // parsers take the line as a bad chunk, lenient ones as a size alone.
  void on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) override {
    std::string_view ext = view(extensions);
    std::size_t semicolon = ext.find(';');
    if (semicolon != std::string_view::npos && semicolon != 0) ec = boost::beast::http::error::bad_chunk_extension;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return body.size(); }
  void on_finish_impl(error_code&) override {}

  Request& request_;
  int version_ = 11;
  bool hasRequestLine_ = false;
  bool sawTransferEncoding_ = false;
  bool expectContinue_ = false;
};

}  // namespace http::detail
