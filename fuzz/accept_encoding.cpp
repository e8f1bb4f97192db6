// Accept-Encoding, spread over as many fields as the input has lines.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/prom/exposition.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  http::Header header;
  for (;;) {
    // On the last line end is npos, so substr takes all that is left: "gzip\nbr" adds two fields,
    // "gzip\n" adds "gzip" and an empty one, and empty input adds one empty field.
    const std::size_t end = input.find('\n');
    header.Add("Accept-Encoding", std::string(input.substr(0, end)));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  (void)prom::EncodingName(prom::NegotiateEncoding(header.Fields()));
  return 0;
}
