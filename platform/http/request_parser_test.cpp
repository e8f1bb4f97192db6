/*
 * Feeds whole requests to RequestParser in one piece and checks the error, whether the message was
 * completed and whether the request line had been seen. One table covers which body framings are
 * accepted, and a second test covers heads that grow over the limit.
 */
#include "platform/http/request_parser.h"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>
#include <string>

namespace http::detail {
namespace {

using error = boost::beast::http::error;

// Copies of the parser's state, since the parser and its request end with parse.
struct Parsed {
  boost::beast::error_code ec;
  bool done = false;
  bool hasRequestLine = false;
};

// The text is given in a single put, so a request split over several reads is not covered here.
Parsed parse(const std::string& head) {
  Request request;
  RequestParser parser(request);
  // Without eager, Beast's parser returns after the header even when body bytes follow, and
  // requests with a body would not be done.
  parser.eager(true);
  // The tests for long heads rely on this limit of 8192 bytes.
  parser.header_limit(8 * 1024);
  Parsed out;
  parser.put(boost::asio::buffer(head), out.ec);
  out.done = parser.is_done();
  out.hasRequestLine = parser.HasRequestLine();
  return out;
}

// Where a body ends is decided by Content-Length or by chunked alone; every
// other framing is refused before the body is read.
TEST(RequestParser, BodyFraming) {
  struct Case {
    std::string name;
    std::string fields;
    boost::beast::error_code ec;  // none: the request parses whole
    std::string version = "1.1";
  };
  // One chunk of five bytes, then the chunk of size zero and the empty line that end the body.
  const std::string chunks = "5\r\nabcde\r\n0\r\n\r\n";
  const Case cases[] = {
      {"no body", "", {}},
      {"length", "Content-Length: 5\r\n\r\nabcde", {}},
      {"chunked", "Transfer-Encoding: chunked\r\n\r\n" + chunks, {}},
      {"chunked in capitals", "Transfer-Encoding: CHUNKED\r\n\r\n" + chunks, {}},
      {"chunked after a tab", "Transfer-Encoding:\tchunked\t\r\n\r\n" + chunks, {}},
      {"gzip", "Transfer-Encoding: gzip\r\n\r\n", error::bad_transfer_encoding},
      {"identity", "Transfer-Encoding: identity\r\n\r\n", error::bad_transfer_encoding},
      {"empty", "Transfer-Encoding:\r\n\r\n", error::bad_transfer_encoding},
      {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n\r\n", error::bad_transfer_encoding},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunks, error::bad_transfer_encoding},
      {"xchunked", "Transfer-Encoding: xchunked\r\n\r\n", error::bad_transfer_encoding},
      {"folded", "Transfer-Encoding: chunked\r\n , gzip\r\n\r\n", error::bad_transfer_encoding},
      {"two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       error::bad_transfer_encoding},
      {"another field first", "Transfer-Encoding: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks,
       error::bad_transfer_encoding},
      {"gzip with a length", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nabcde",
       error::bad_transfer_encoding},
      {"length with gzip", "Content-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\nabcde",
       error::bad_transfer_encoding},
      {"chunked with a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       error::bad_content_length},
      {"HTTP/1.0 chunked", "Transfer-Encoding: chunked\r\n\r\n" + chunks, error::bad_transfer_encoding, "1.0"},
      {"HTTP/1.0 length", "Content-Length: 5\r\n\r\nabcde", {}, "1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows with fields bring their own blank line; the row without any gets it here, or its head
    // would never end.
    Parsed p = parse("POST / HTTP/" + c.version + "\r\nHost: x\r\n" + c.fields + (c.fields.empty() ? "\r\n" : ""));
    EXPECT_EQ(p.ec, c.ec) << p.ec.message();
    // A request is either refused with the expected error or complete; waiting for more input
    // fails the row.
    EXPECT_EQ(p.done, !c.ec);
  }
}

// The session answers 414 for a head over the limit before the request
// line is in, 431 after it.
TEST(RequestParser, HeadOverTheLimit) {
  // The target alone passes 8192 bytes, so the request line never ends within the limit.
  Parsed target = parse("GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(target.ec, error::header_limit);
  EXPECT_FALSE(target.hasRequestLine);
  // Here the short request line is in, and the 9000 bytes of the field's value break the limit.
  Parsed fields = parse("GET / HTTP/1.1\r\nX: " + std::string(9000, 'b') + "\r\n\r\n");
  EXPECT_EQ(fields.ec, error::header_limit);
  EXPECT_TRUE(fields.hasRequestLine);
}

}  // namespace
}  // namespace http::detail
