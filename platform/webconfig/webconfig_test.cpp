/*
 * Pins down what ParseWebConfig and LoadWebConfig accept, the values they produce and the exact
 * text of their errors. All tests but the last work on strings in memory, where kPath merely names
 * the file in messages and supplies the folder for relative paths; the last one creates real files
 * in a temporary folder. The error tables compare whole messages, including those built by the
 * YAML decoder, so rewording an error there fails here too.
 */
#include "platform/webconfig/webconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/webconfig/detail.h"

namespace {

using webconfig::ClientAuth;
using webconfig::ParseWebConfig;
using webconfig::TlsVersion;

// 60 characters: a 7-character prefix holding variant and cost, then 53 of salt and digest. No
// test checks a password against it, so only its shape matters.
constexpr std::string_view kHash = "$2b$04$tBxwzPsaWBZI.5pThvHDgu4n3pdEvcMTQM/m.gGfg.Z7y3hT7rc3W";
const std::string kPath = "/etc/web/web.yml";

TEST(ParseWebConfig, FullFile) {
  // The text goes through fmt::format, so {0} puts the same hash in twice, and a literal brace
  // would have to be doubled.
  auto [c, err] = ParseWebConfig(fmt::format(R"(
tls_server_config:
  cert_file: tls/server.crt
  key_file: /keys/server.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: ../ca.pem
  min_version: TLS13
  max_version: TLS13
  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, TLS_AES_128_GCM_SHA256]
  curve_preferences: [X25519, CurveP521]
  prefer_server_cipher_suites: false
http_server_config:
  http2: false
  headers:
    Strict-Transport-Security: max-age=31536000
    X-Frame-Options: deny
basic_auth_users:
  alice: {0}
  bob: "{0}"
)",
                                                 kHash),
                                     kPath);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(c.Tls.CertFile, "/etc/web/tls/server.crt");
  EXPECT_EQ(c.Tls.KeyFile, "/keys/server.key");
  // The folder is put in front and ".." is kept: collapsing it could name another file when a
  // folder on the way is a symbolic link.
  EXPECT_EQ(c.Tls.ClientCAFile, "/etc/web/../ca.pem");
  EXPECT_EQ(c.Tls.ClientAuthType, ClientAuth::RequireAndVerifyClientCert);
  EXPECT_EQ(c.Tls.MinVersion, TlsVersion::TLS13);
  EXPECT_EQ(c.Tls.MaxVersion, TlsVersion::TLS13);
  // Two suites go in and one comes out. The first is translated to its OpenSSL name; the TLS 1.3
  // one is dropped, as this list covers TLS 1.2 and below.
  EXPECT_EQ(c.Tls.CipherSuites, std::vector<std::string>{"ECDHE-RSA-AES128-GCM-SHA256"});
  EXPECT_EQ(c.Tls.CurvePreferences, (std::vector<std::string>{"X25519", "P-521"}));
  EXPECT_FALSE(c.Tls.PreferServerCipherSuites);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(c.Headers, (Pairs{{"Strict-Transport-Security", "max-age=31536000"}, {"X-Frame-Options", "deny"}}));
  // Plain and quoted hashes must decode to the same text. Comparing vectors of pairs also checks
  // that file order is kept.
  EXPECT_EQ(c.Users, (Pairs{{"alice", std::string(kHash)}, {"bob", std::string(kHash)}}));
}

TEST(ParseWebConfig, DefaultsAndRelativePaths) {
  struct Case {
    std::string path;
    std::string wantCert;
  };
  // The three shapes of folder: none leaves the name bare, the root gives one slash and not two,
  // and a relative folder keeps the result relative to the working directory.
  const Case cases[] = {{"web.yml", "c.pem"}, {"/web.yml", "/c.pem"}, {"conf/web.yml", "conf/c.pem"}};
  for (const auto& c : cases) {
    auto [config, err] = ParseWebConfig("tls_server_config: {cert_file: c.pem, key_file: k.pem}", c.path);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(config.Tls.CertFile, c.wantCert) << c.path;
    // The values from here on match the member initialisers of TlsServerConfig, so a changed
    // default has to be changed in both places.
    EXPECT_EQ(config.Tls.ClientAuthType, ClientAuth::NoClientCert);
    EXPECT_EQ(config.Tls.MinVersion, TlsVersion::TLS12);
    EXPECT_EQ(config.Tls.MaxVersion, TlsVersion::TLS13);
    EXPECT_TRUE(config.Tls.PreferServerCipherSuites);
    EXPECT_TRUE(config.Tls.CipherSuites.empty());
    EXPECT_TRUE(config.Users.empty());
  }
  // Authentication without TLS is a configuration of its own.
  auto [authOnly, err] = ParseWebConfig(fmt::format("basic_auth_users: {{u: '{}'}}", kHash), kPath);
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(authOnly.Tls.Enabled());
  EXPECT_EQ(authOnly.Users.size(), 1u);
}

TEST(ParseWebConfig, ErrorsNameTheFileAndTheKey) {
  const std::string tls = "tls_server_config:\n  cert_file: c\n  key_file: k\n";
  struct Case {
    std::string doc;
    std::string err;  // after "web config file /etc/web/web.yml: "
  };
  // Syntax errors stop the parse and give one "yaml: line N" message, while decoding errors are
  // gathered under "unmarshal errors". Checks on the decoded values name the key path but no line.
  // Defaults take part in them: max_version TLS11 alone fails because min_version is still TLS12.
  const Case cases[] = {
      {"", "configures neither TLS nor basic_auth_users"},
      {"# emptied\n", "configures neither TLS nor basic_auth_users"},
      {"~", "configures neither TLS nor basic_auth_users"},
      {"tls_server_config: [", "yaml: line 2: did not find expected node content"},
      {"tls_server_config:\n  cert_fiel: c\n",
       "yaml: unmarshal errors:\n  line 2: field cert_fiel not found in type web.TLSConfig"},
      {"basic_auth_user: {}\n", "yaml: unmarshal errors:\n  line 1: field basic_auth_user not found in type web.Config"},
      {"http_server_config: {header: {}}\n",
       "yaml: unmarshal errors:\n  line 1: field header not found in type web.HTTPConfig"},
      {tls + "  min_version: [TLS12]\n",
       "yaml: unmarshal errors:\n  line 4: cannot unmarshal !!seq into string (key tls_server_config.min_version)"},
      {tls + "tls_server_config: {}\n", "yaml: unmarshal errors:\n  line 4: key \"tls_server_config\" already set in map"},
      {fmt::format("basic_auth_users:\n  a: {0}\n  a: {0}\n", kHash),
       "yaml: unmarshal errors:\n  line 3: key \"a\" already set in map"},
      {"tls_server_config:\n  key_file: k\n", "tls_server_config.cert_file: required with key_file"},
      {"tls_server_config:\n  cert_file: c\n", "tls_server_config.key_file: required with cert_file"},
      {"tls_server_config:\n  min_version: TLS13\n", "tls_server_config.cert_file: required when TLS is configured"},
      {tls + "  client_auth_type: RequireClientCert\n",
       "tls_server_config.client_auth_type: unknown client authentication type \"RequireClientCert\""},
      {tls + "  client_auth_type: VerifyClientCertIfGiven\n",
       "tls_server_config.client_ca_file: required by client_auth_type VerifyClientCertIfGiven"},
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n",
       "tls_server_config.client_ca_file: required by client_auth_type RequireAndVerifyClientCert"},
      {tls + "  client_ca_file: ca\n",
       "tls_server_config.client_ca_file: set, but client_auth_type asks for no client certificate"},
      {tls + "  min_version: TLS14\n", "tls_server_config.min_version: unknown TLS version \"TLS14\""},
      {tls + "  max_version: tls12\n", "tls_server_config.max_version: unknown TLS version \"tls12\""},
      {tls + "  min_version: TLS13\n  max_version: TLS12\n",
       "tls_server_config.min_version: TLS13 is above max_version TLS12"},
      {tls + "  max_version: TLS11\n", "tls_server_config.min_version: TLS12 is above max_version TLS11"},
      {tls + "  cipher_suites: [ECDHE-RSA-AES128-GCM-SHA256]\n",
       "tls_server_config.cipher_suites: unknown cipher suite \"ECDHE-RSA-AES128-GCM-SHA256\""},
      {tls + "  cipher_suites: [TLS_RSA_WITH_RC4_128_SHA]\n",
       "tls_server_config.cipher_suites: cipher suite \"TLS_RSA_WITH_RC4_128_SHA\" is not available"},
      {tls + "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n",
       "tls_server_config.cipher_suites: names only TLS 1.3 suites, which are not configurable"},
      {tls + "  curve_preferences: [P-256]\n", "tls_server_config.curve_preferences: unknown curve \"P-256\""},
      {"http_server_config:\n  headers: {Content-Type: text/html}\n",
       "http_server_config.headers.Content-Type: set by the server itself, cannot be configured"},
      {"http_server_config:\n  headers: {www-authenticate: Digest}\n",
       "http_server_config.headers.www-authenticate: set by the server itself, cannot be configured"},
      {"http_server_config:\n  headers: {\"Bad Name\": x}\n",
       "http_server_config.headers.Bad Name: not a valid header name"},
      {"http_server_config:\n  headers: {X-A: \"a\\r\\nSet-Cookie: x\"}\n",
       "http_server_config.headers.X-A: value holds a control character"},
      {"basic_auth_users: {alice: secret}\n", "basic_auth_users.alice: not a bcrypt hash ($2a$, $2b$ or $2y$)"},
      {"basic_auth_users: {alice: '$1$abc$defghijklmnopqrstuvwxy'}\n",
       "basic_auth_users.alice: not a bcrypt hash ($2a$, $2b$ or $2y$)"},
      {fmt::format("basic_auth_users: {{'a:b': '{}'}}\n", kHash), "basic_auth_users.a:b: a user name cannot hold ':'"},
  };
  for (const auto& c : cases) {
    auto [config, err] = ParseWebConfig(c.doc, kPath);
    EXPECT_EQ(err.message(), "web config file /etc/web/web.yml: " + c.err) << c.doc;
  }
}

TEST(ParseWebConfig, BcryptHashShapes) {
  std::string h(kHash);
  // Copies the good hash with one character replaced. Index 2 is the variant letter; index 20 lies
  // in the salt, which runs from 7 to 28.
  auto with = [&](std::size_t at, char c) {
    std::string v = h;
    v[at] = c;
    return v;
  };
  // substr(6) starts at the dollar sign after the cost, so a new prefix such as "$2b$31" fits in
  // front of it. Costs 04 and 31 are the accepted ends of the range, 03 and 32 the first values
  // outside. '+' belongs to ordinary base64 but not to bcrypt's alphabet, and lengths 59 and 61
  // miss the required 60.
  const std::pair<std::string, bool> cases[] = {
      {h, true},
      {with(2, 'a'), true},
      {with(2, 'y'), true},
      {with(2, 'x'), false},
      {"$2b$31" + h.substr(6), true},
      {"$2b$32" + h.substr(6), false},
      {"$2b$03" + h.substr(6), false},
      {with(20, '+'), false},
      {h.substr(0, 59), false},
      {h + ".", false},
  };
  for (const auto& [hash, valid] : cases) EXPECT_EQ(webconfig::detail::IsBcryptHash(hash), valid) << hash;
}

TEST(LoadWebConfig, ReadsTheFileAndNamesItInErrors) {
  // The process id keeps test processes running at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("webconfig_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "web.yml").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(path) << "tls_server_config: {cert_file: c.pem, key_file: k.pem}\n";
  auto [config, err] = webconfig::LoadWebConfig(path);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(config.Tls.CertFile, (dir / "c.pem").string());

  // Anything but a regular file is refused at once: a FIFO would block the
  // open for as long as no writer comes.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // One byte over the limit: 1048577 against 1048576. This limit is far below the YAML reader's
  // own 16 MiB, so its message is the one expected.
  std::ofstream(dir / "big.yml") << std::string((1 << 20) + 1, '#');
  std::string fifo = (dir / "fifo").string(), big = (dir / "big.yml").string();
  struct Case {
    std::string path, want;
  } cases[] = {
      {path + ".absent", fmt::format("web config file {0}.absent: open {0}.absent: no such file or directory", path)},
      {dir.string(), fmt::format("web config file {0}: open {0}: not a regular file", dir.string())},
      {fifo, fmt::format("web config file {0}: open {0}: not a regular file", fifo)},
      {big, fmt::format("web config file {}: larger than 1048576 bytes", big)},
  };
  for (const auto& c : cases) {
    auto [ignored, err] = webconfig::LoadWebConfig(c.path);
    // The path appears twice when opening fails, once for the configuration file and once for the
    // open itself; the size error names it once.
    EXPECT_EQ(err.message(), c.want);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
