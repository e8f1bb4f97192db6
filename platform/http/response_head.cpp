/*
 * Writes the status line and header fields of a response into a string and settles how the
 * connection goes on. AppendResponseHead takes the handler's fields first, then the extra ones the
 * handler did not set, and adds Date, Content-Length and Connection itself. Length and connection
 * handling follow from the real body and from ResponseFraming, so a handler's own Content-Length
 * or Transfer-Encoding is left out. The caller gets back through framing whether to send the body
 * and whether to keep the connection.
 */
#include "platform/http/response_head.h"

#include "platform/http/fold.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <boost/beast/http/status.hpp>

namespace http::detail {
namespace {



// The characters HTTP allows in a token; space, colon and control characters are not among them,
// so they cannot occur in a field name that passes.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool isFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// True when the comma-separated list holds the token (any case).
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    // Without a comma substr takes the whole rest, as npos is cut to the length. In "keep-alive,
    // Close" the second item loses its space and matches "close".
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// A handler's value never ends the header early or smuggles a field in.
void appendFieldValue(std::string& out, std::string_view value) {
  // Only the part appended here is scanned; the line breaks already in out belong to the head.
  std::size_t start = out.size();
  out.append(value);
  for (std::size_t i = start; i < out.size(); ++i) {
    char c = out[i];
    // Each such character becomes one space, so "a\r\nb: c" stays a single value, "a  b: c".
    if (c == '\r' || c == '\n' || c == '\0') out[i] = ' ';
  }
}

void appendNumber(std::string& out, std::size_t n) {
  // A 64-bit number has at most 20 digits, so 24 bytes are enough and the error code needs no
  // check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// The Date value changes once a second; each thread keeps its own copy.
std::string_view httpDate() {
  // Indexed by tm_wday, where 0 is Sunday, and tm_mon, where 0 is January. Fixed names keep the
  // date English under any locale.
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cachedSecond = -1;
  // With a four-digit year the text has 29 characters, which fits with its final null.
  thread_local char text[32];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                          months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    length = n > 0 ? static_cast<std::size_t>(n) : 0;
    cachedSecond = now;
  }
  // The view points into this thread's buffer, which a later call on the thread may overwrite, so
  // callers must copy it at once.
  return {text, length};
}

}  // namespace

// Returns an empty view for a code without a known phrase; AppendResponseHead then writes "status
// code 599" or the like.
std::string_view StatusText(int status) {
  namespace http = boost::beast::http;
  switch (status) {
    // The reference server's older words, which clients have seen from us.
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 416: return "Requested Range Not Satisfiable";
    // Codes of particular servers rather than of HTTP.
    case 444: case 499: case 599: return "";
    default: break;
  }
  boost::beast::string_view text = http::obsolete_reason(static_cast<http::status>(status));
  if (text == "<unknown-status>") return "";
  return {text.data(), text.size()};
}

// framing.keepAlive must be set by the caller: it can be turned off here but not on.
// framing.sendBody is only written.
void AppendResponseHead(std::string& out, const ResponseWriter& w, unsigned version, bool isHead,
                        ResponseFraming& framing, const std::vector<std::pair<std::string, std::string>>& extra) {
  out.reserve(out.size() + 160);
  int status = w.Status();
  // Only three-digit codes fit a status line.
  if (status < 100 || status > 999) status = 500;

  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  appendNumber(out, static_cast<std::size_t>(status));
  out.push_back(' ');
  if (std::string_view text = StatusText(status); !text.empty()) {
    out.append(text);
  } else {
    out.append("status code ");
    appendNumber(out, static_cast<std::size_t>(status));
  }
  out.append("\r\n");

  bool hasDate = false;
  for (const auto& [name, value] : w.header().Fields()) {
    // A field whose name is not a token is dropped whole, since a colon or line break in it would
    // change the meaning of the head.
    if (!isFieldName(name)) continue;
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) continue;
    if (EqualFold(name, "Connection")) {
      // The handler's Connection field is not copied; its "close" only clears keepAlive, and the
      // one Connection line is written at the end.
      if (hasToken(value, "close")) framing.keepAlive = false;
      continue;
    }
    if (EqualFold(name, "Date")) hasDate = true;
    out.append(name);
    out.append(": ");
    appendFieldValue(out, value);
    out.append("\r\n");
  }
  for (const auto& [name, value] : extra) {
    // The handler's own field wins over an extra one of the same name, and names that this
    // function writes itself are passed over.
    if (w.header().Has(name) || EqualFold(name, "Date") || EqualFold(name, "Content-Length") ||
        EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection")) {
      continue;
    }
    out.append(name);
    out.append(": ");
    appendFieldValue(out, value);
    out.append("\r\n");
  }
  if (!hasDate) {
    out.append("Date: ");
    out.append(httpDate());
    out.append("\r\n");
  }
  // Responses with 1xx, 204 and 304 have no body, so they get no Content-Length even if the
  // handler wrote something.
  const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  if (bodyAllowed) {
    out.append("Content-Length: ");
    appendNumber(out, w.BodyView().size());
    out.append("\r\n");
  }
  // HEAD still announces the length of the body it leaves off, so Content-Length and sendBody are
  // decided apart.
  framing.sendBody = bodyAllowed && !isHead && !w.BodyView().empty();
  // HTTP/1.1 keeps connections open by default and needs a word only to close, while HTTP/1.0
  // closes unless told keep-alive.
  if (!framing.keepAlive) {
    out.append("Connection: close\r\n");
  } else if (version == 10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
}

}  // namespace http::detail
