/*
 * Checks and decodes the text an HTTP request names its resource and host with, and writes paths
 * and text back out escaped for a URL or for HTML. ParseTarget cuts the target at its first '?'
 * and percent-decodes only the path half. CleanPath does no decoding of its own, so it belongs
 * after that step, where a '/' that arrived as %2F is a separator like any other. The decoders
 * replace the caller's string, while the escapers append to it. Nothing is kept from one call to
 * the next.
 */
#include "platform/http/target.h"

#include <arpa/inet.h>

#include <algorithm>

#include "platform/text/text.h"

namespace http::detail {
namespace {

// Gives 0 to 15 for a hex digit of either case and -1 for any other character; callers test the
// sign.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool isScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s) {
    if (!isAlpha(c) && !text::IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Applied to decoded paths: '%', '?' and '#' are not in the set, so a literal one gets escaped and
// cannot be read back as an escape, a query or a fragment.
bool keepsBareInPath(unsigned char c) {
  if (isAlpha(static_cast<char>(c)) || text::IsDigit(static_cast<char>(c))) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// unreserved / sub-delims: what a registered name holds besides %XX.
bool isNameChar(char c) {
  if (isAlpha(c) || text::IsDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// reg-name, which an IPv4 address also matches.
bool isRegName(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      if (!isNameChar(s[i])) return false;
      continue;
    }
    // Both digits must exist: in "a%2", i is 1 and i + 2 equals the size, 3, so the name fails
    // before s[3] is read.
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// What stands between the brackets: IPv6address, or IPvFuture
// ("v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )).
bool isIPLiteral(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
    std::size_t dot = s.find('.');
    // In "v1.fe80::a" the dot is at 2 and the hex part is "1". A dot below 2 leaves no digit after
    // the 'v', and a dot at the end leaves nothing behind it; all_of accepts an empty range, so
    // both are refused here.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
    auto hex = s.substr(1, dot - 1);
    auto rest = s.substr(dot + 1);
    return std::all_of(hex.begin(), hex.end(), [](char c) { return hexValue(c) >= 0; }) &&
           std::all_of(rest.begin(), rest.end(), [](char c) { return isNameChar(c) || c == ':'; });
  }
  char nulTerminated[INET6_ADDRSTRLEN];
  // inet_pton wants a terminated string, which a view does not promise, hence the copy. The test
  // leaves one byte for the terminator.
  if (s.size() >= sizeof nulTerminated) return false;
  s.copy(nulTerminated, s.size());
  nulTerminated[s.size()] = '\0';
  in6_addr address;
  return ::inet_pton(AF_INET6, nulTerminated, &address) == 1;
}

}  // namespace

bool IsValidHost(std::string_view value) {
  std::string_view port;
  if (value.starts_with('[')) {
    std::size_t close = value.find(']');
    if (close == std::string_view::npos || !isIPLiteral(value.substr(1, close - 1))) return false;
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    port = rest.substr(rest.empty() ? 0 : 1);
  } else {
    std::size_t colon = value.find(':');
    if (!isRegName(value.substr(0, colon))) return false;
    if (colon != std::string_view::npos) port = value.substr(colon + 1);
  }
  // An empty port passes all_of, so "example.org:" is valid, as is a value with no colon. The port
  // starts after the first colon: "x:80:80" leaves "80:80", which fails on its colon. The number's
  // range is not checked.
  return std::all_of(port.begin(), port.end(), text::IsDigit);
}

// Clears out before reading in, so in must not view out's own storage. On failure out holds what
// was decoded up to the bad escape.
bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]);
    int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%41" gives 4 * 16 + 1 = 65, 'A'. The result is not scanned again, so "%2541" decodes to
    // "%41" and no further.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool ParseTarget(std::string_view method, std::string_view target, std::string& path, std::string& rawQuery) {
  path.clear();
  rawQuery.clear();
  if (target == "*") {
    if (method != "OPTIONS") return false;
    path = "*";
    return true;
  }
  std::string_view rest;
  if (!target.empty() && target[0] == '/') {
    rest = target;
  } else {
    // absolute-form: scheme "://" authority [ path ] [ "?" query ]
    std::size_t colon = target.find(':');
    if (colon == std::string_view::npos || !isScheme(target.substr(0, colon)) ||
        target.substr(colon, 3) != "://") {
      return false;
    }
    std::size_t pathStart = target.find_first_of("/?", colon + 3);
    rest = pathStart == std::string_view::npos ? std::string_view() : target.substr(pathStart);
  }
  std::string_view rawPath = rest;
  // Splitting before decoding keeps a %3F inside the path, and a malformed escape in the query
  // does not fail the request.
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    rawPath = rest.substr(0, q);
    rawQuery.assign(rest.substr(q + 1));
  }
  if (rawPath.empty()) {
    path = "/";
    return true;
  }
  return Unescape(rawPath, path);
}

std::string CleanPath(std::string_view p) {
  // Built like a stack of segments: "out" is "/" or "/a/b", never with a
  // final "/" until the end.
  std::string out;
  out.reserve(p.size() + 1);
  out.push_back('/');
  // A path that ends in "/", "/." or "/.." names a directory, and keeps
  // its final "/" once cleaned ("/metrics/." is "/metrics/").
  bool directory = !p.empty() && p.back() == '/';
  std::size_t i = 0;
  const std::size_t n = p.size();
  while (i < n) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = n;
    std::string_view segment = p.substr(i, end - i);
    i = end;
    // With out at "/a/b", ".." cuts at the last '/', index 2, and leaves "/a". From "/a" that
    // index is 0, and the lower bound of 1 keeps the root slash.
    if (segment == "." || segment == "..") {
      if (end == n) directory = true;
      // ".." at the root stays at the root.
      if (segment == ".." && out.size() > 1) out.resize(std::max<std::size_t>(out.rfind('/'), 1));
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(segment);
  }
  if (directory && out.size() > 1) out.push_back('/');
  return out;
}

bool IsCleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  std::size_t i = 1;
  while (i < p.size()) {
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view segment = p.substr(i, end - i);
    // An empty segment is a repeated "/" unless it is the final "/".
    if (segment.empty() && end != p.size()) return false;
    if (segment == "." || segment == "..") return false;
    // After a single final '/', i equals the size and the loop ends, so the empty segment behind
    // it is never examined.
    i = end + 1;
  }
  return true;
}

void AppendEscapedPath(std::string& out, std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char ch : path) {
    // The shift and mask need an unsigned value: 0xC3 gives indexes 12 and 3, "%C3", where a
    // negative char would index outside the table.
    auto c = static_cast<unsigned char>(ch);
    if (keepsBareInPath(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

void AppendHTMLEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
}

}  // namespace http::detail
