#pragma once

// Request-target and path text helpers shared by the multiplexer and the
// server: splitting and decoding the target, cleaning, escaping.

#include <string>
#include <string_view>

namespace http::detail {

// Splits the request target into the percent-decoded path and the raw
// query. Accepts origin-form ("/a?b"), absolute-form ("http://h/a?b") and,
// for OPTIONS only, "*" (path "*"). Returns false for anything else and for
// a malformed %-escape: the request then gets 400.
bool ParseTarget(std::string_view method, std::string_view target, std::string& path, std::string& rawQuery);

// A Host field value: uri-host [":" port] in RFC 3986 terms (a registered
// name, an IPv4 address or a bracketed IP literal), or empty. Anything else
// (user info, a path, spaces, a second host folded onto another line) may
// name a different host to a proxy on the way, and gets 400.
bool IsValidHost(std::string_view value);

// Decodes %XX escapes into out (replacing its content); false on a
// malformed escape. "+" stays "+".
bool Unescape(std::string_view in, std::string& out);

// The canonical form of a path: rooted, no "." or ".." segments, no
// repeated "/"; a final "/" is kept. "" becomes "/".
std::string CleanPath(std::string_view path);
// CleanPath(path) == path, without allocating.
bool IsCleanPath(std::string_view path);

// Appends path with every byte that may not stand bare in a URL path
// written as %XX ("/" and the reserved sub-delimiters stay as they are).
void AppendEscapedPath(std::string& out, std::string_view path);

// Appends text with &, <, >, " and ' written as HTML character references.
void AppendHTMLEscaped(std::string& out, std::string_view text);

}  // namespace http::detail
