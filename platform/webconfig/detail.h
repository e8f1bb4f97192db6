#pragma once

// Pieces of the web configuration shared by its decoder and its tests.

#include <optional>
#include <string>
#include <string_view>

namespace webconfig::detail {

// Marks the TLS 1.3 suites among the cipher suite names: valid, not configurable.
inline constexpr std::string_view kTls13Suite = "TLS1.3";

// The OpenSSL name of a cipher suite given by its IANA name (as the other
// exporters' files write it): kTls13Suite for a TLS 1.3 suite, empty for a
// suite this build does not offer, nullopt for an unknown name.
std::optional<std::string_view> CipherSuite(std::string_view name);

// A bcrypt hash in the modular crypt format: $2a$, $2b$ or $2y$, a
// two-digit cost from 04 to 31, and 53 characters of salt and digest.
bool IsBcryptHash(std::string_view hash);

// The cost of a valid bcrypt hash.
int BcryptCost(std::string_view hash);

}  // namespace webconfig::detail
