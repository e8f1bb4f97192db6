#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/error.h"

// The web configuration file that exporters share (TLS, basic
// authentication, extra response headers), and the pieces the HTTP layer
// serves it with: a TLS context that follows its files on disk, and a basic
// authentication checker. OpenSSL and libxcrypt stay inside this library;
// the one OpenSSL type that crosses the header is the SSL_CTX handle.
struct ssl_ctx_st;

namespace webconfig {

enum class ClientAuth {
  NoClientCert,
  RequestClientCert,
  RequireAnyClientCert,
  VerifyClientCertIfGiven,
  RequireAndVerifyClientCert,
};

enum class TlsVersion { TLS10, TLS11, TLS12, TLS13 };

struct TlsServerConfig {
  // Empty when TLS is off. Paths are absolute or relative to the working
  // directory: relative ones in the file are resolved against its folder.
  std::string CertFile;
  std::string KeyFile;
  std::string ClientCAFile;
  ClientAuth ClientAuthType = ClientAuth::NoClientCert;
  TlsVersion MinVersion = TlsVersion::TLS12;
  TlsVersion MaxVersion = TlsVersion::TLS13;
  // OpenSSL names of the TLS 1.2-and-below suites; empty keeps the library's list.
  std::vector<std::string> CipherSuites;
  // OpenSSL group names; empty keeps the library's list.
  std::vector<std::string> CurvePreferences;
  bool PreferServerCipherSuites = true;

  bool Enabled() const { return !CertFile.empty(); }
};

struct WebConfig {
  TlsServerConfig Tls;
  // Extra response headers, in file order.
  std::vector<std::pair<std::string, std::string>> Headers;
  // User name -> bcrypt hash, in file order; empty when authentication is off.
  std::vector<std::pair<std::string, std::string>> Users;
};

// Decodes a web configuration file's bytes. `path` names the file in error
// texts and gives the folder that relative paths are resolved against.
// Unknown keys are errors; every error names the file and the key.
errors::Result<WebConfig> ParseWebConfig(std::string_view content, std::string_view path);
// Reads and decodes the file at path.
errors::Result<WebConfig> LoadWebConfig(const std::string& path);

// Where errors found after start-up go (a changed file that does not load).
using LogFunction = std::function<void(std::string_view message)>;

// The TLS server context, rebuilt when the certificate, key or CA file
// changes on disk. Thread-safe.
class TlsContext {
 public:
  // Fails when the files do not make a working context (unreadable, key not
  // matching the certificate, ...). Files are looked at again at most once
  // per minCheckInterval.
  static errors::Result<std::unique_ptr<TlsContext>> Create(
      const TlsServerConfig& config, LogFunction logError,
      std::chrono::steady_clock::duration minCheckInterval = std::chrono::seconds(1));
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // The context for a new connection, built from the files as they are now.
  // When a file changed into one that does not load, the last good context
  // stays and the error is logged once. The caller owns one reference: hand
  // it to boost::asio::ssl::context's native-handle constructor (which takes
  // it over) or release it with SSL_CTX_free.
  ssl_ctx_st* Acquire();

 private:
  struct State;
  explicit TlsContext(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The user name and password of a Basic Authorization header. The password
// is wiped from memory when the value goes away.
struct Credentials {
  std::string User;
  std::string Password;
  Credentials() = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  Credentials(Credentials&&) = default;
  Credentials& operator=(Credentials&&) = default;
  ~Credentials();
};

// Reads "Basic <base64 of user:password>" ("Basic" in any case); nullopt
// for any other scheme or a malformed value.
std::optional<Credentials> ParseBasicAuthorization(std::string_view header);

enum class AuthResult {
  Allowed,
  Denied,
  // Not in the cache: the answer needs a bcrypt (tens of milliseconds), so
  // call SlowCheck off the I/O thread.
  NeedsSlowCheck,
};

// Checks credentials against the bcrypt hashes of the configuration.
// Successful checks are remembered (keyed on a digest, never the password),
// so a scraper that authenticates each time costs one bcrypt in all.
// Thread-safe. A changed user table means a new checker, with an empty cache.
class BasicAuth {
 public:
  static constexpr std::size_t kCacheEntries = 256;

  // users as decoded by ParseWebConfig (valid bcrypt hashes).
  explicit BasicAuth(const std::vector<std::pair<std::string, std::string>>& users);
  ~BasicAuth();
  BasicAuth(const BasicAuth&) = delete;
  BasicAuth& operator=(const BasicAuth&) = delete;

  // Cheap: answers from the cache, or says a bcrypt is needed.
  AuthResult Check(const Credentials& credentials) const;
  // The full check; Allowed or Denied. An unknown user costs a bcrypt of
  // the same cost as a known one with a wrong password.
  AuthResult SlowCheck(const Credentials& credentials);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The header value of every 401 answer.
inline constexpr std::string_view kAuthenticateChallenge = "Basic";

}  // namespace webconfig
