/*
 * Parses a listen address into host and numeric port purely as text, without resolving the host or
 * touching a socket. ListenAddressRefusal runs the same parser and keeps only the error message,
 * so an empty string means the address is well formed, not that it can be bound.
 */
#include "platform/http/address.h"

#include "platform/http/http.h"

namespace http::detail {
namespace {

errors::Error addressError(std::string_view address, std::string_view reason) {
  return errors::Errorf("address {}: {}", address, reason);
}

}  // namespace

errors::Result<HostPort> SplitHostPort(std::string_view address) {
  HostPort hp;
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address[0] == '[') {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos) return {hp, addressError(address, "missing ']' in address")};
    if (close + 1 == address.size()) return {hp, addressError(address, "missing port in address")};
    if (address[close + 1] != ':') {
      return {hp, addressError(address, address[close + 1] == ']' ? "unexpected ']' in address"
                                                                  : "missing port in address")};
    }
    // For "[::1]:80" close is 4, so the host is the 3 characters from 1, "::1", and the port
    // starts at 6.
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    if (host.find('[') != std::string_view::npos) return {hp, addressError(address, "unexpected '[' in address")};
  } else {
    // Splitting at the last colon leaves any earlier one in the host: "::1:80" gives "::1", which
    // is refused below because IPv6 needs brackets.
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return {hp, addressError(address, "missing port in address")};
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return {hp, addressError(address, "too many colons in address")};
    if (host.find_first_of("[]") != std::string_view::npos) {
      return {hp, addressError(address, host.find('[') != std::string_view::npos ? "unexpected '[' in address"
                                                                                   : "unexpected ']' in address")};
    }
  }
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return {hp, addressError(port, "invalid port")};
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checked after each digit, so value never passes 655359 and cannot overflow however long the
    // text is; leading zeros are accepted, and "0080" gives 80.
    if (value > 65535) return {hp, addressError(port, "invalid port")};
  }
  hp.host.assign(host);
  hp.port = static_cast<unsigned short>(value);
  return {hp, {}};
}

}  // namespace http::detail

namespace http {

std::string ListenAddressRefusal(std::string_view address) {
  auto [hp, err] = detail::SplitHostPort(address);
  return err ? err.message() : std::string();
}

}  // namespace http
