// Target splitting, percent-decoding, path cleaning and the escapers, with
// the properties the multiplexer relies on: a cleaned path is clean, cleaning
// it again changes nothing, and an escaped path decodes back to itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/target.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  for (std::string_view method : {"GET", "OPTIONS"}) {
    std::string path, rawQuery;
    (void)http::detail::ParseTarget(method, input, path, rawQuery);
  }

  const std::string cleaned = http::detail::CleanPath(input);
  check(!cleaned.empty() && cleaned[0] == '/');
  check(http::detail::IsCleanPath(cleaned));
  check(http::detail::CleanPath(cleaned) == cleaned);
  check(http::detail::IsCleanPath(input) == (cleaned == input));

  std::string escaped;
  http::detail::AppendEscapedPath(escaped, input);
  std::string decoded;
  check(http::detail::Unescape(escaped, decoded));
  check(decoded == input);

  std::string html;
  http::detail::AppendHTMLEscaped(html, input);
  check(html.find_first_of("<>\"'") == std::string::npos);
  return 0;
}
