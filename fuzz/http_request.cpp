// The request head as the session reads it: Beast's parser filling our
// Request, fed in small pieces the way reads arrive, then the target split
// and the path routed as the multiplexer would, and the Host checked.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/request_parser.h"
#include "platform/http/target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the read size, so that heads split at every place are tried.
  const std::size_t chunk = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  http::Request request;
  http::detail::RequestParser parser(request);
  parser.eager(true);
  parser.header_limit(8 * 1024);
  parser.body_limit(1024 * 1024);

  std::string buffered;
  std::size_t offset = 0;
  boost::beast::error_code ec;
  while (!parser.is_done()) {
    if (offset == input.size() && buffered.empty()) break;
    const std::size_t take = std::min(chunk, input.size() - offset);
    buffered.append(input.substr(offset, take));
    offset += take;
    const std::size_t used = parser.put(boost::asio::buffer(buffered), ec);
    buffered.erase(0, used);
    if (ec == boost::beast::http::error::need_more) {
      ec = {};
      if (offset == input.size()) break;
      continue;
    }
    if (ec) return 0;
  }
  if (!parser.is_header_done()) return 0;

  std::string path, rawQuery;
  if (http::detail::ParseTarget(request.method, request.target, path, rawQuery)) {
    if (!http::detail::IsCleanPath(path)) (void)http::detail::CleanPath(path);
  }
  (void)http::detail::IsValidHost(request.header.Get("Host"));
  return 0;
}
