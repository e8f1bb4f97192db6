/*
 * Tests header parsing, the two-step password check and the limits of its cache. Hashes are made
 * at run time at the lowest bcrypt cost, which keeps the many slow checks short. The checker tests
 * follow the order a caller would use: the quick check, then the slow one, then the quick one
 * again to see what was remembered.
 */
#include <crypt.h>
#include <gtest/gtest.h>

#include <optional>

#include "platform/webconfig/webconfig.h"

namespace {

using webconfig::AuthResult;
using webconfig::BasicAuth;
using webconfig::Credentials;

// A bcrypt hash at the lowest cost, made with the library the checker uses.
std::string bcrypt(const std::string& password, std::string_view prefix = "$2b$") {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // The salt bytes are left to the library (null and 0), so two calls with one password give
  // different hashes.
  EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting), nullptr);
  crypt_data data{};
  // The first four characters, "$2b$", are dropped here and the wanted prefix is put in their
  // place; cost, salt and digest stay as they are.
  std::string hash = crypt_rn(password.c_str(), setting, &data, sizeof data);
  // $2a$ and $2y$ hash an ASCII password exactly as $2b$ does.
  return std::string(prefix) + hash.substr(4);
}

Credentials credentials(std::string user, std::string password) {
  Credentials c;
  c.User = std::move(user);
  c.Password = std::move(password);
  return c;
}

TEST(ParseBasicAuthorization, Headers) {
  struct Case {
    std::string header;
    std::optional<std::pair<std::string, std::string>> want;
  };
  using P = std::pair<std::string, std::string>;
  const Case cases[] = {
      {"Basic dXNlcjpwYXNz", P{"user", "pass"}},            // user:pass
      {"basic dXNlcjpwYXNz", P{"user", "pass"}},            // the scheme in any case
      {"BASIC dXNlcjpwYXNz", P{"user", "pass"}},
      {"Basic dTpwOnE=", P{"u", "p:q"}},                    // u:p:q, split at the first colon
      {"Basic dTo=", P{"u", ""}},                           // u:
      {"Basic OnA=", P{"", "p"}},                           // :p
      {"Basic dXNlcg==", std::nullopt},                     // no colon
      {"Basic dXNlcjpwYXNz=", std::nullopt},                // padding where none belongs
      {"Basic dTo", std::nullopt},                          // padding missing
      {"Basic dT o=", std::nullopt},
      {"Basic  dXNlcjpwYXNz", std::nullopt},
      {"Basic dXNlcjpwYXN*", std::nullopt},
      {"Basic ====", std::nullopt},
      {"Basic ", std::nullopt},
      {"Basic", std::nullopt},
      {"Bearer dXNlcjpwYXNz", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = webconfig::ParseBasicAuthorization(c.header);
    // This must be an ASSERT: the comparisons below read c.want whenever got has a value, and that
    // is only valid if both have one.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.header;
    if (got) {
      EXPECT_EQ(got->User, c.want->first) << c.header;
      EXPECT_EQ(got->Password, c.want->second) << c.header;
    }
  }
}

TEST(BasicAuth, ChecksAndRemembersOnlySuccess) {
  // All three hashes have the same cost, so the first, alice's, becomes the decoy for unknown
  // users. The row for mallory with alice's password therefore matches the decoy and is denied
  // only because the name is unknown.
  BasicAuth auth({{"alice", bcrypt("secret")}, {"bob", bcrypt("hunter2", "$2y$")}, {"carol", bcrypt("pw", "$2a$")}});
  struct Case {
    std::string user, password;
    AuthResult slow;
  };
  // The rows share one checker and its cache. No row may repeat a pair that succeeded earlier, or
  // its first quick check would already say Allowed.
  const Case cases[] = {
      {"alice", "secret", AuthResult::Allowed},
      {"bob", "hunter2", AuthResult::Allowed},
      {"carol", "pw", AuthResult::Allowed},
      {"alice", "Secret", AuthResult::Denied},
      {"alice", "", AuthResult::Denied},
      {"alice", std::string("secret\0x", 8), AuthResult::Denied},
      {"bob", "secret", AuthResult::Denied},
      {"mallory", "secret", AuthResult::Denied},
      {"", "", AuthResult::Denied},
  };
  for (const auto& c : cases) {
    Credentials cred = credentials(c.user, c.password);
    // A password with a NUL is refused at once by both steps. bcrypt would read only the "secret"
    // before it and accept alice.
    bool nul = c.password.find('\0') != std::string::npos;
    EXPECT_EQ(auth.Check(cred), nul ? AuthResult::Denied : AuthResult::NeedsSlowCheck) << c.user << ":" << c.password;
    EXPECT_EQ(auth.SlowCheck(cred), c.slow) << c.user << ":" << c.password;
    // Only a success is remembered; a failure costs the full check again.
    AuthResult after = c.slow == AuthResult::Allowed ? AuthResult::Allowed
                       : nul                         ? AuthResult::Denied
                                                     : AuthResult::NeedsSlowCheck;
    EXPECT_EQ(auth.Check(cred), after) << c.user << ":" << c.password;
  }
  // A remembered success is for that password only.
  EXPECT_EQ(auth.Check(credentials("alice", "secret2")), AuthResult::NeedsSlowCheck);
}

TEST(BasicAuth, CacheIsBounded) {
  std::vector<std::pair<std::string, std::string>> users;
  const std::string hash = bcrypt("pw");
  // The bound is inclusive, giving one user more than the cache holds, so exactly one entry has to
  // go.
  for (std::size_t i = 0; i <= BasicAuth::kCacheEntries; i++) users.emplace_back("user" + std::to_string(i), hash);
  BasicAuth auth(users);
  // All users share one hash and password, yet each success takes its own entry because the user
  // name is part of the cache key. ASSERT stops at the first failure, as the checks below rely on
  // every success having been stored in order.
  for (const auto& [user, _] : users) ASSERT_EQ(auth.SlowCheck(credentials(user, "pw")), AuthResult::Allowed);
  // The oldest success made room for the newest.
  EXPECT_EQ(auth.Check(credentials(users.front().first, "pw")), AuthResult::NeedsSlowCheck);
  // The second user is now the oldest entry, so finding it shows that only one was evicted.
  EXPECT_EQ(auth.Check(credentials(users[1].first, "pw")), AuthResult::Allowed);
  EXPECT_EQ(auth.Check(credentials(users.back().first, "pw")), AuthResult::Allowed);
}

TEST(BasicAuth, NewCheckerStartsWithAnEmptyCache) {
  auto users = std::vector<std::pair<std::string, std::string>>{{"alice", bcrypt("secret")}};
  BasicAuth first(users);
  ASSERT_EQ(first.SlowCheck(credentials("alice", "secret")), AuthResult::Allowed);
  // Same users and same hashes as the first checker, so only a cache shared between the two could
  // let the quick check succeed here.
  BasicAuth second(users);
  EXPECT_EQ(second.Check(credentials("alice", "secret")), AuthResult::NeedsSlowCheck);
}

}  // namespace
