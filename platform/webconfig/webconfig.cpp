/*
 * Turns the YAML text of a web configuration into a checked WebConfig, or into an error that names
 * the file and, for a bad setting, its key. LoadWebConfig reads the file under a size limit and
 * hands it to ParseWebConfig, which unmarshals through bind() into a RawConfig of plain strings.
 * checkTls then translates the TLS words and resolves the paths, and ParseWebConfig checks headers
 * and users itself. The first problem ends the work and comes back beside an empty WebConfig.
 * Certificate and key files are only named here, not opened.
 */
#include "platform/webconfig/webconfig.h"

#include <strings.h>

#include <algorithm>
#include <tuple>

#include "platform/files/files.h"
#include "platform/webconfig/detail.h"
#include "platform/yaml/yaml.h"

namespace webconfig {
namespace {

// A web configuration is a few hundred bytes; anything near this is not one.
constexpr std::size_t kMaxFileBytes = 1 << 20;

// The file as written, before its words are checked.
struct RawTls {
  // An empty string means that the key was not given; checkTls relies on this to keep a default or
  // to report a missing key.
  std::string certFile, keyFile, clientAuthType, clientCAFile, minVersion, maxVersion;
  std::vector<std::string> cipherSuites, curvePreferences;
  bool preferServerCipherSuites = true;
};

struct RawConfig {
  RawTls tls;
  std::vector<std::pair<std::string, std::string>> headers;
  bool http2 = true;
  std::vector<std::pair<std::string, std::string>> users;
};

// The fields point into c, so c must stay in place until Unmarshal is done with them. The function
// at the end of each Map clears what that section has filled in.
yaml::Fields bind(RawConfig& c) {
  return yaml::Fields("web.Config")
      .Strict()
      .Map("tls_server_config",
           yaml::Fields("web.TLSConfig")
               .Strict()
               .Text("cert_file", &c.tls.certFile)
               .Text("key_file", &c.tls.keyFile)
               .Text("client_auth_type", &c.tls.clientAuthType)
               .Text("client_ca_file", &c.tls.clientCAFile)
               .Text("min_version", &c.tls.minVersion)
               .Text("max_version", &c.tls.maxVersion)
               .TextList("cipher_suites", &c.tls.cipherSuites)
               .TextList("curve_preferences", &c.tls.curvePreferences)
               .Bool("prefer_server_cipher_suites", &c.tls.preferServerCipherSuites),
           [&c] { c.tls = RawTls{}; })
      // http2 is read so that files shared with other exporters load; this
      // server speaks HTTP/1.1 only, which every HTTP/2 client falls back to.
      .Map("http_server_config",
           yaml::Fields("web.HTTPConfig").Strict().Bool("http2", &c.http2).TextMap("headers", &c.headers),
           [&c] { c.headers.clear(); })
      .TextMap("basic_auth_users", &c.users);
}

// The value is a plain int so that one table type serves both enums; lookup casts it back.
struct Word {
  std::string_view name;
  int value;
};

// Matches the whole name with its case: "TLS12" is found, "tls12" gives nullopt, which callers
// report as an unknown word.
template <typename T, std::size_t N>
std::optional<T> lookup(const Word (&words)[N], std::string_view name) {
  for (const auto& w : words) {
    if (w.name == name) return static_cast<T>(w.value);
  }
  return std::nullopt;
}

constexpr Word kClientAuthWords[] = {
    {"NoClientCert", static_cast<int>(ClientAuth::NoClientCert)},
    {"RequestClientCert", static_cast<int>(ClientAuth::RequestClientCert)},
    {"RequireAnyClientCert", static_cast<int>(ClientAuth::RequireAnyClientCert)},
    {"VerifyClientCertIfGiven", static_cast<int>(ClientAuth::VerifyClientCertIfGiven)},
    {"RequireAndVerifyClientCert", static_cast<int>(ClientAuth::RequireAndVerifyClientCert)},
};

constexpr Word kVersionWords[] = {
    {"TLS10", static_cast<int>(TlsVersion::TLS10)},
    {"TLS11", static_cast<int>(TlsVersion::TLS11)},
    {"TLS12", static_cast<int>(TlsVersion::TLS12)},
    {"TLS13", static_cast<int>(TlsVersion::TLS13)},
};

// The name in the configuration file on the left, the one passed on in CurvePreferences on the
// right.
constexpr std::string_view kCurveNames[][2] = {
    {"X25519", "X25519"},
    {"CurveP256", "P-256"},
    {"CurveP384", "P-384"},
    {"CurveP521", "P-521"},
};

// Headers that the server writes itself or that frame the message: an
// operator's value would contradict the answer or break the connection.
constexpr std::string_view kReservedHeaders[] = {
    "Connection",       "Content-Encoding", "Content-Length", "Content-Type", "Date",
    "Keep-Alive",       "Location",         "Trailer",        "Transfer-Encoding", "Upgrade",
    "Vary",             "WWW-Authenticate",
};

// Header names ignore case, so "content-length" is reserved too. Lengths are compared first:
// strncasecmp would otherwise read past a shorter name, as a string_view has no terminating zero.
bool isReservedHeader(std::string_view name) {
  for (auto reserved : kReservedHeaders) {
    if (reserved.size() == name.size() && strncasecmp(reserved.data(), name.data(), name.size()) == 0) return true;
  }
  return false;
}

// RFC 9110 token characters.
constexpr std::string_view kTokenChars =
    "!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Refuses control characters other than tab. A line break in a value would end the header and
// start another; bytes from 0x80 up pass.
bool isValidHeaderValue(std::string_view value) {
  for (char c : value) {
    // Where char is signed, 0xC3 would be -61 and count as below 0x20; as unsigned it is 195.
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

// Relative names are taken from the configuration file's folder: "/etc/web/" and "server.pem" give
// "/etc/web/server.pem". An empty name stays empty, so a client CA that was not given does not
// turn into the folder.
std::string resolvePath(std::string_view folder, const std::string& file) {
  if (file.empty() || file[0] == '/') return file;
  return std::string(folder) + file;
}

// Checks the words first, then how the settings fit together, and fills in the paths last. On an
// error out may be partly filled, so the caller must drop it.
errors::Error checkTls(const RawTls& raw, std::string_view folder, TlsServerConfig& out, std::string_view path) {
  auto fail = [&](std::string_view key, std::string_view problem) {
    return errors::Errorf("web config file {}: tls_server_config.{}: {}", path, key, problem);
  };
  if (!raw.clientAuthType.empty()) {
    auto mode = lookup<ClientAuth>(kClientAuthWords, raw.clientAuthType);
    if (!mode) return fail("client_auth_type", fmt::format("unknown client authentication type \"{}\"", raw.clientAuthType));
    out.ClientAuthType = *mode;
  }
  for (auto [key, text, field] : {std::tuple{"min_version", &raw.minVersion, &out.MinVersion},
                                  std::tuple{"max_version", &raw.maxVersion, &out.MaxVersion}}) {
    // A version that was not given keeps the default already in out.
    if (text->empty()) continue;
    auto version = lookup<TlsVersion>(kVersionWords, *text);
    if (!version) return fail(key, fmt::format("unknown TLS version \"{}\"", *text));
    *field = *version;
  }
  // Compares the values in force, defaults included, so the enumerators must rise with the
  // version. With only max_version TLS11 given, the message reads "TLS12 is above max_version
  // TLS11"; its literal has to agree with the default minimum.
  if (out.MinVersion > out.MaxVersion) {
    return fail("min_version", fmt::format("{} is above max_version {}", raw.minVersion.empty() ? "TLS12" : raw.minVersion,
                                           raw.maxVersion));
  }
  for (const auto& name : raw.cipherSuites) {
    // There are three answers: no value for an unknown name, an empty one for a suite that is
    // known but not available, and otherwise the name to configure or the TLS 1.3 marker.
    auto suite = detail::CipherSuite(name);
    if (!suite) return fail("cipher_suites", fmt::format("unknown cipher suite \"{}\"", name));
    if (suite->empty()) return fail("cipher_suites", fmt::format("cipher suite \"{}\" is not available", name));
    // TLS 1.3 suites are not configurable, as in the other exporters: listed, they change nothing.
    if (*suite != detail::kTls13Suite) out.CipherSuites.emplace_back(*suite);
  }
  // Without this check a list of TLS 1.3 suites alone would end as an empty CipherSuites, just as
  // if none had been listed.
  if (!raw.cipherSuites.empty() && out.CipherSuites.empty()) {
    return fail("cipher_suites", "names only TLS 1.3 suites, which are not configurable");
  }
  for (const auto& name : raw.curvePreferences) {
    const auto* it = std::find_if(std::begin(kCurveNames), std::end(kCurveNames),
                                  [&](const auto& pair) { return pair[0] == name; });
    if (it == std::end(kCurveNames)) return fail("curve_preferences", fmt::format("unknown curve \"{}\"", name));
    out.CurvePreferences.emplace_back((*it)[1]);
  }
  out.PreferServerCipherSuites = raw.preferServerCipherSuites;

  // prefer_server_cipher_suites is left out, as its bool cannot tell a written true from the
  // default.
  bool anySet = !raw.clientAuthType.empty() || !raw.clientCAFile.empty() || !raw.minVersion.empty() ||
                !raw.maxVersion.empty() || !raw.cipherSuites.empty() || !raw.curvePreferences.empty();
  // Neither file means no TLS, which is fine only when no other TLS setting is present; otherwise
  // that setting would silently have no effect.
  if (raw.certFile.empty() && raw.keyFile.empty()) {
    if (anySet) return fail("cert_file", "required when TLS is configured");
    return {};
  }
  if (raw.certFile.empty()) return fail("cert_file", "required with key_file");
  if (raw.keyFile.empty()) return fail("key_file", "required with cert_file");
  // These two modes check the client's certificate against an authority, so they cannot do without
  // a CA file. The modes that merely ask for one may have it or not.
  bool verifies = out.ClientAuthType == ClientAuth::VerifyClientCertIfGiven ||
                  out.ClientAuthType == ClientAuth::RequireAndVerifyClientCert;
  if (verifies && raw.clientCAFile.empty()) {
    return fail("client_ca_file", fmt::format("required by client_auth_type {}", raw.clientAuthType));
  }
  if (!raw.clientCAFile.empty() && out.ClientAuthType == ClientAuth::NoClientCert) {
    return fail("client_ca_file", "set, but client_auth_type asks for no client certificate");
  }
  out.CertFile = resolvePath(folder, raw.certFile);
  out.KeyFile = resolvePath(folder, raw.keyFile);
  out.ClientCAFile = resolvePath(folder, raw.clientCAFile);
  return {};
}

}  // namespace

// Works on content alone; path serves for the messages and for resolving relative file names.
errors::Result<WebConfig> ParseWebConfig(std::string_view content, std::string_view path) {
  RawConfig raw;
  auto err = yaml::Unmarshal(content, bind(raw));
  if (err) return {{}, errors::Error::Wrap(fmt::format("web config file {}: ", path), err)};

  WebConfig config;
  // The folder with its final "/", empty for a bare file name.
  std::string_view folder = path.substr(0, path.rfind('/') + 1);
  if (auto tlsErr = checkTls(raw.tls, folder, config.Tls, path)) {
    return {{}, tlsErr};
  }
  for (const auto& [name, value] : raw.headers) {
    auto fail = [&](std::string_view problem) {
      return errors::Errorf("web config file {}: http_server_config.headers.{}: {}", path, name, problem);
    };
    // The empty name needs its own test, since the search finds no bad character in it.
    if (name.empty() || name.find_first_not_of(kTokenChars) != std::string::npos) {
      return {{}, fail("not a valid header name")};
    }
    if (isReservedHeader(name)) return {{}, fail("set by the server itself, cannot be configured")};
    if (!isValidHeaderValue(value)) return {{}, fail("value holds a control character")};
  }
  // Moved only after the loop, whose names and values refer into raw.headers.
  config.Headers = std::move(raw.headers);
  for (const auto& [user, hash] : raw.users) {
    auto fail = [&](std::string_view problem) {
      return errors::Errorf("web config file {}: basic_auth_users.{}: {}", path, user, problem);
    };
    // Basic credentials split at the first colon: such a user could never sign in.
    if (user.find(':') != std::string::npos) return {{}, fail("a user name cannot hold ':'")};
    // The message names the user but not the rejected value, which might be a password in plain
    // text.
    if (!detail::IsBcryptHash(hash)) return {{}, fail("not a bcrypt hash ($2a$, $2b$ or $2y$)")};
  }
  config.Users = std::move(raw.users);
  // Headers alone are enough to pass.
  if (!config.Tls.Enabled() && config.Users.empty() && config.Headers.empty()) {
    // An emptied or truncated file must not quietly turn protection off.
    return {{}, errors::Errorf("web config file {}: configures neither TLS nor basic_auth_users", path)};
  }
  return {std::move(config), {}};
}

errors::Result<WebConfig> LoadWebConfig(const std::string& path) {
  // Asks for one byte more than allowed, so that an oversized file can be told from one of exactly
  // 1048576 bytes, which is still accepted.
  auto [content, err] = files::ReadRegularFile(path, kMaxFileBytes + 1);
  if (err) return {{}, errors::Error::Wrap(fmt::format("web config file {}: ", path), err)};
  if (content.size() > kMaxFileBytes) {
    return {{}, errors::Errorf("web config file {}: larger than {} bytes", path, kMaxFileBytes)};
  }
  return ParseWebConfig(content, path);
}

}  // namespace webconfig
