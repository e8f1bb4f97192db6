/*
 * Pins the exact bytes that AppendResponseHead writes for a response, and the keep-alive and
 * send-body decisions it leaves in the framing. The Date line changes with the clock, so the
 * helper checks its shape and cuts it out before whole heads are compared. Tests that skip the
 * helper compare only a prefix or set their own Date.
 */
#include "platform/http/response_head.h"

#include <gtest/gtest.h>

#include <string>

namespace http::detail {
namespace {

// The head with its Date line taken out, and the framing decided.
std::string head(const ResponseWriter& w, unsigned version, bool isHead, ResponseFraming& framing) {
  std::string out;
  AppendResponseHead(out, w, version, isHead, framing);
  // "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\n"
  std::size_t at = out.find("\r\nDate: ");
  EXPECT_NE(at, std::string::npos) << out;
  // EXPECT_NE does not end the function, and npos + 2 would wrap to 1 and cut into the status
  // line.
  if (at == std::string::npos) return out;
  // Skips the CRLF before the field; 37 is 6 for "Date: ", 29 for the timestamp and 2 for the
  // closing CRLF.
  std::string line = out.substr(at + 2, 37);
  EXPECT_EQ(line.substr(9, 2), ", ") << line;
  EXPECT_EQ(line.substr(31), " GMT\r\n") << line;
  return out.erase(at + 2, 37);
}

TEST(ResponseHead, Framing) {
  ResponseWriter w;
  w.header().Set("Content-Type", "text/plain");
  w.Write("hello");

  ResponseFraming keep{true, false};
  EXPECT_EQ(head(w, 11, false, keep), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n");
  EXPECT_TRUE(keep.sendBody);

  // HEAD: the GET body's length, no body.
  ResponseFraming headFraming{true, false};
  EXPECT_EQ(head(w, 11, true, headFraming), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n");
  EXPECT_FALSE(headFraming.sendBody);

  ResponseFraming close{false, false};
  EXPECT_EQ(head(w, 11, false, close),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");

  // HTTP/1.0 closes by default, so staying open has to be announced; in 1.1 only closing is.
  ResponseFraming old{true, false};
  EXPECT_EQ(head(w, 10, false, old),
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\n");
}

TEST(ResponseHead, HandlerHeadersAreSanitised) {
  ResponseWriter w;
  w.header().Set("Content-Length", "999");
  w.header().Set("Transfer-Encoding", "chunked");
  // One "close" in the list, in whatever case, turns the incoming keepAlive of true into false.
  w.header().Set("Connection", "keep-alive, Close");
  // CR and LF each become a space, so the value cannot start a new header line.
  w.header().Set("X-Split", "a\r\nInjected: yes");
  w.header().Set("Bad Name", "x");
  w.WriteHeader(204);
  ResponseFraming framing{true, false};
  EXPECT_EQ(head(w, 11, false, framing), "HTTP/1.1 204 No Content\r\nX-Split: a  Injected: yes\r\nConnection: close\r\n\r\n");
  EXPECT_FALSE(framing.keepAlive);
  EXPECT_FALSE(framing.sendBody);
}

TEST(ResponseHead, StatusLines) {
  const std::pair<int, std::string> cases[] = {
      {301, "HTTP/1.1 301 Moved Permanently\r\n"},
      {429, "HTTP/1.1 429 Too Many Requests\r\n"},
      {599, "HTTP/1.1 599 status code 599\r\n"},
      {42, "HTTP/1.1 500 Internal Server Error\r\n"},
  };
  for (const auto& [status, line] : cases) {
    ResponseWriter w;
    w.WriteHeader(status);
    ResponseFraming framing{true, false};
    std::string out;
    AppendResponseHead(out, w, 11, false, framing);
    EXPECT_EQ(out.substr(0, line.size()), line);
  }
}

TEST(ResponseHead, HandlerDateIsKept) {
  ResponseWriter w;
  w.header().Set("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
  ResponseFraming framing{true, false};
  // Calls AppendResponseHead directly, since head() would cut out the Date under test.
  std::string out;
  AppendResponseHead(out, w, 11, false, framing);
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace http::detail
