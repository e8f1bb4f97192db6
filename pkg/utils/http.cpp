#include "pkg/utils/http.h"

#include <string>

#include "platform/text/text.h"

namespace utils {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHex(char c) { return text::IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) {
  if (text::IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

char toLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Characters a host may carry unescaped besides letters and digits: the
// sub-delimiters, ":" for the port, the brackets of an IP literal, and the
// few left over that could never be %-encoded in a host anyway.
bool allowedInHost(char c) {
  if (isAlpha(c) || text::IsDigit(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case ':': case '[': case ']': case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

bool allowedInUserinfo(char c) {
  if (isAlpha(c) || text::IsDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
      return true;
    default:
      return false;
  }
}

enum class Component { kPath, kUserinfo, kHost, kZone };

// Checks the %-escapes of one component, and for hosts the characters too.
// Returns the reason it is malformed, or an empty text.
std::string checkComponent(std::string_view s, Component component) {
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return "invalid escape \"" + std::string(s.substr(i, 3)) + "\"";
      }
      std::string_view escape = s.substr(i, 3);
      int value = hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]);
      // A host may only %-encode bytes beyond ASCII; "%25" introduces the
      // zone of a scoped IPv6 literal, whose own escapes are looser.
      if (component == Component::kHost && value < 0x80 && escape != "%25") {
        return "invalid escape \"" + std::string(escape) + "\" in host";
      }
      if (component == Component::kZone && escape != "%25" && value != ' ' && value < 0x80 &&
          !allowedInHost(static_cast<char>(value))) {
        return "invalid escape \"" + std::string(escape) + "\" in host";
      }
      i += 3;
      continue;
    }
    if ((component == Component::kHost || component == Component::kZone) &&
        static_cast<unsigned char>(c) < 0x80 && !allowedInHost(c)) {
      return "invalid character \"" + std::string(1, c) + "\" in host name";
    }
    i++;
  }
  return {};
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!text::IsDigit(c)) return false;
  }
  return true;
}

std::string checkHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return "missing \"]\" in host";
    std::string_view port = host.substr(close + 1);
    if (!validOptionalPort(port)) return "invalid port \"" + std::string(port) + "\" after host";
    std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      if (auto reason = checkComponent(host.substr(0, zone), Component::kHost); !reason.empty()) return reason;
      if (auto reason = checkComponent(host.substr(zone, close - zone), Component::kZone); !reason.empty()) {
        return reason;
      }
      return checkComponent(host.substr(close), Component::kHost);
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!validOptionalPort(port)) return "invalid port \"" + std::string(port) + "\" after host";
  }
  return checkComponent(host, Component::kHost);
}

std::string checkAuthority(std::string_view authority) {
  std::size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (auto reason = checkHost(host); !reason.empty()) return reason;
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  for (char c : userinfo) {
    if (!allowedInUserinfo(c)) return "invalid userinfo";
  }
  return checkComponent(userinfo, Component::kUserinfo);
}

// Parses text as the target of an HTTP request and returns its scheme in
// lower case (empty for an absolute path).
errors::Result<std::string> parseRequestTarget(std::string_view text) {
  auto fail = [text](std::string_view reason) -> errors::Result<std::string> {
    return {{}, errors::Errorf("parse {:?}: {}", text, reason)};
  };
  if (text.empty()) return fail("empty URI");
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("invalid control character in URI");
  }

  // A scheme is a letter followed by letters, digits, "+", "-" or ".", up
  // to the first ":"; any other character first means there is none.
  std::string scheme;
  std::string_view rest = text;
  for (std::size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (isAlpha(c)) continue;
    if (i > 0 && (text::IsDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      scheme.reserve(i);
      for (char s : text.substr(0, i)) scheme.push_back(toLower(s));
      rest = text.substr(i + 1);
    }
    break;
  }

  // The query is not checked: only what comes before it must be well formed.
  rest = rest.substr(0, rest.find('?'));
  if (rest.empty() || rest[0] != '/') {
    // A scheme followed by a rootless part is an opaque URI, which is fine.
    if (!scheme.empty()) return {scheme, {}};
    return fail("not an absolute URI or absolute path");
  }
  if (!scheme.empty() && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    std::string_view path = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (auto reason = checkAuthority(authority); !reason.empty()) return fail(reason);
    rest = path;
  }
  if (auto reason = checkComponent(rest, Component::kPath); !reason.empty()) return fail(reason);
  return {scheme, {}};
}

}  // namespace

errors::Error ValidateURI(std::string_view text) {
  auto [scheme, err] = parseRequestTarget(text);
  if (err) return errors::Error::Wrap("invalid URI format: ", err);
  if (scheme == "http" || scheme == "https") return {};
  return errors::Errorf("unsupported scheme: {}", scheme);
}

}  // namespace utils
