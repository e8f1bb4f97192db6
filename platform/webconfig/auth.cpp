/*
 * Reads user and password from a Basic authorization header and checks them against configured
 * bcrypt hashes. The check has two steps: a quick one that looks for a remembered success, and a
 * slow one that runs bcrypt and remembers the result if it is good. Both derive the same salted
 * digest from user, password and hash, and that digest is all the cache stores. The users, decoy
 * hash and salt are set in the constructor and only read later; the mutex guards the cache and its
 * eviction order.
 */
#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>

#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/webconfig/detail.h"
#include "platform/webconfig/webconfig.h"

namespace webconfig {
namespace detail {

namespace {
constexpr std::string_view kBcryptAlphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

bool IsBcryptHash(std::string_view hash) {
  // The length is tested first, which makes the fixed indexes below valid.
  if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$') return false;
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  if (hash[4] < '0' || hash[4] > '3' || hash[5] < '0' || hash[5] > '9') return false;
  int cost = BcryptCost(hash);
  // Two digits with a first one up to 3 still allow 00 to 39, so the range needs its own test.
  if (cost < 4 || cost > 31) return false;
  return hash.substr(7).find_first_not_of(kBcryptAlphabet) == std::string_view::npos;
}

// Reads two digits without checking them, so the hash must have the bcrypt layout: "$2b$12$" gives
// 1 * 10 + 2 = 12.
int BcryptCost(std::string_view hash) { return (hash[4] - '0') * 10 + (hash[5] - '0'); }

}  // namespace detail

// OPENSSL_cleanse is used since the compiler may drop a plain memset on memory that is about to be
// freed.
Credentials::~Credentials() { OPENSSL_cleanse(Password.data(), Password.size()); }

std::optional<Credentials> ParseBasicAuthorization(std::string_view header) {
  constexpr std::string_view kScheme = "Basic ";
  // The size test comes first because strncasecmp would otherwise read past the end of a short
  // view, which need not end in a NUL.
  if (header.size() < kScheme.size() || strncasecmp(header.data(), kScheme.data(), kScheme.size()) != 0) {
    return std::nullopt;
  }
  std::string_view encoded = header.substr(kScheme.size());
  // Standard base64 with its padding, nothing else: OpenSSL's decoder would
  // also skip blanks and take a missing padding.
  std::size_t padding = 0;
  while (padding < encoded.size() && encoded[encoded.size() - 1 - padding] == '=') padding++;
  if (encoded.empty() || encoded.size() % 4 != 0 || padding > 2 ||
      encoded.substr(0, encoded.size() - padding).find_first_not_of(detail::kBase64Alphabet) != std::string_view::npos) {
    return std::nullopt;
  }
  // Every four characters decode to three bytes. "dTo=" fills three, and taking off its one
  // padding byte leaves "u:".
  std::string decoded(encoded.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                          reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
  std::optional<Credentials> out;
  if (n >= 0) {
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::string_view plain(decoded.data(), static_cast<std::size_t>(n) - padding);
    // Only the first colon splits, so a password may contain colons and a user name may not.
    // Either part may be empty.
    if (auto colon = plain.find(':'); colon != std::string_view::npos) {
      out.emplace();
      out->User = plain.substr(0, colon);
      out->Password = plain.substr(colon + 1);
    }
  }
  // Both parts have been copied into out by now; plain points into this buffer and must not be
  // used after it is wiped.
  OPENSSL_cleanse(decoded.data(), decoded.size());
  return out;
}

namespace {

using Digest = std::array<unsigned char, 32>;

struct DigestHash {
  // The first bytes of a SHA-256 digest are already evenly spread, so they serve as the hash
  // without more mixing. Equality still compares all 32 bytes.
  std::size_t operator()(const Digest& d) const {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

}  // namespace

struct BasicAuth::State {
  std::unordered_map<std::string, std::string> users;
  // A configured hash of the highest cost: an unknown user is checked
  // against it, so that the answer takes as long as for a known one.
  std::string decoyHash;
  // Mixed into every cache key, so that a key read from memory is no fast
  // way to test guesses of a password.
  std::array<unsigned char, 32> salt{};

  mutable std::mutex mutex;
  std::unordered_set<Digest, DigestHash> cached;
  std::deque<Digest> order;  // oldest first, for eviction

  Digest keyOf(const Credentials& c, const std::string& hash) const {
    Digest d{};
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    auto addField = [md](std::string_view field) {
      // Length-prefixed, so that no two distinct triples give one input.
      std::uint64_t size = field.size();
      EVP_DigestUpdate(md, &size, sizeof size);
      EVP_DigestUpdate(md, field.data(), field.size());
    };
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    EVP_DigestUpdate(md, salt.data(), salt.size());
    addField(c.User);
    addField(c.Password);
    addField(hash);
    EVP_DigestFinal_ex(md, d.data(), nullptr);
    EVP_MD_CTX_free(md);
    return d;
  }
};

BasicAuth::BasicAuth(const std::vector<std::pair<std::string, std::string>>& users)
    : state_(std::make_unique<State>()) {
  for (const auto& [user, hash] : users) {
    state_->users[user] = hash;
    // Cost is read without validation, so each hash must already be a well-formed bcrypt hash.
    // Among equal costs the first one stays.
    if (state_->decoyHash.empty() || detail::BcryptCost(hash) > detail::BcryptCost(state_->decoyHash)) {
      state_->decoyHash = hash;
    }
  }
  RAND_bytes(state_->salt.data(), static_cast<int>(state_->salt.size()));
}

BasicAuth::~BasicAuth() = default;

AuthResult BasicAuth::Check(const Credentials& c) const {
  // crypt reads the password up to its first NUL: "a\0b" must not pass for "a".
  if (c.Password.find('\0') != std::string::npos) return AuthResult::Denied;
  auto it = state_->users.find(c.User);
  // An unknown user gets the same answer as a password not yet seen, so this quick step does not
  // reveal which names exist.
  if (it == state_->users.end()) return AuthResult::NeedsSlowCheck;
  Digest key = state_->keyOf(c, it->second);
  std::lock_guard lock(state_->mutex);
  return state_->cached.count(key) ? AuthResult::Allowed : AuthResult::NeedsSlowCheck;
}

AuthResult BasicAuth::SlowCheck(const Credentials& c) {
  if (c.Password.find('\0') != std::string::npos || state_->users.empty()) return AuthResult::Denied;
  auto it = state_->users.find(c.User);
  bool known = it != state_->users.end();
  // With no users there would be no decoy to hash against, which is why an empty list was turned
  // away above.
  const std::string& hash = known ? it->second : state_->decoyHash;
  auto data = std::make_unique<crypt_data>();
  const char* result = crypt_rn(c.Password.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  // The length must match before the comparison, which reads hash.size() bytes from both sides in
  // a time that does not depend on where they differ. result points into data, so this has to
  // finish before data is wiped.
  bool match = result != nullptr && std::strlen(result) == hash.size() &&
               CRYPTO_memcmp(result, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  // The known test is needed even after a match: an unknown user who sends the password behind the
  // decoy hash does match it.
  if (!known || !match) return AuthResult::Denied;

  Digest key = state_->keyOf(c, hash);
  std::lock_guard lock(state_->mutex);
  // Two threads may finish the same slow check together. Only the one whose insert succeeds adds
  // to order, so the set and the queue hold the same digests, each once.
  if (state_->cached.insert(key).second) {
    state_->order.push_back(key);
    if (state_->order.size() > kCacheEntries) {
      // Erase before pop, since the front element is the key being erased. Age counts from the
      // first success; later hits do not renew an entry.
      state_->cached.erase(state_->order.front());
      state_->order.pop_front();
    }
  }
  return AuthResult::Allowed;
}

}  // namespace webconfig
