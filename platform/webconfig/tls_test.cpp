/*
 * Runs real TLS handshakes inside one process, between a webconfig::TlsContext and a plain OpenSSL
 * client, with certificates issued at test time. SetUp issues the authorities and clients and
 * writes PEM files into a directory of the test's own; config() points a TlsServerConfig at them,
 * create() builds the server context, and handshake() drives both ends over a socketpair and
 * reports the result. Tests vary the config or replace the files, then compare the outcome. Reload
 * errors from contexts made by create() gather in logged_, and the session in an Outcome has to be
 * freed by the caller.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/webconfig/webconfig.h"

namespace {

namespace fs = std::filesystem;
using webconfig::ClientAuth;
using webconfig::TlsServerConfig;
using webconfig::TlsVersion;

// These deleters let unique_ptr release OpenSSL objects through their own free functions. The
// objects are reference counted, so a free drops one reference, and the object goes with the last.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;
using Ssl = std::unique_ptr<SSL, SslFree>;

// Move-only, because both members are unique_ptr. The certificate carries just the public half of
// key; the private half signs whatever this identity issues.
struct Identity {
  Key key;
  Cert cert;
};

// A certificate for name, signed by issuer (self-signed when null).
Identity issue(const std::string& name, const Identity* issuer, bool ca) {
  Identity id{Key(EVP_EC_gen("P-256")), Cert(X509_new())};
  X509* c = id.cert.get();
  X509_set_version(c, X509_VERSION_3);
  // Static, so that serials go on across calls and tests: in the first test to run, ca gets 1 and
  // server-1, the fifth certificate, gets 5. Issuer and serial together identify a certificate,
  // and every SetUp makes a new "ca".
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  // Valid from one hour before now to one hour after, so a handshake during the test falls well
  // inside the window.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600);
  X509_set_pubkey(c, id.key.get());
  // The first -1 takes the length from the terminating zero, the second appends the entry at the
  // end of the name.
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // Has to come after the subject entry: a self-signed certificate copies its own subject here,
  // which would still be empty before it.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer->cert.get()) : X509_get_subject_name(c));
  X509V3_CTX ext;
  X509V3_set_ctx_nodb(&ext);
  X509V3_set_ctx(&ext, issuer ? issuer->cert.get() : c, c, nullptr, nullptr, 0);
  // Chain verification accepts a certificate as an issuer only with CA:TRUE, so the intermediate
  // of the chain test depends on the ca argument.
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &ext, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  X509_add_ext(c, bc, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(bc);
  // Signing comes last because the signature covers all the fields set above; a change after it
  // would make the certificate invalid.
  X509_sign(c, issuer ? issuer->key.get() : id.key.get(), EVP_sha256());
  return id;
}

// Writes by rename, as a deployment does, so that every write is a new file.
void writeFile(const fs::path& path, const std::string& content) {
  // The temporary file lies next to its target, which keeps the rename within one file system.
  fs::path tmp = path.string() + ".tmp";
  // The unnamed stream is destroyed at the end of this statement, so the content is flushed and
  // the file closed before the rename.
  std::ofstream(tmp) << content;
  fs::rename(tmp, path);
}

// Gives the private key when key is true, the certificate otherwise. The key is written without a
// cipher, so it loads without a passphrase.
std::string pem(const Identity& id, bool key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (key) {
    PEM_write_bio_PrivateKey(bio, id.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_X509(bio, id.cert.get());
  }
  char* data;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the bytes are copied out before BIO_free releases
  // them.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string commonName(X509* cert) {
  // Zeroed, so a subject without a common name gives an empty string; a longer name is cut to 255
  // characters.
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
  return name;
}

// Certificates made at test time: a CA with a server and a client, and a
// second CA with a client of its own.
class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's files.
    dir_ = fs::temp_directory_path() /
           ("tls_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    ca_ = issue("ca", nullptr, true);
    otherCA_ = issue("other-ca", nullptr, true);
    client_ = issue("client", &ca_, false);
    strangerClient_ = issue("stranger", &otherCA_, false);
    writeFile(dir_ / "ca.pem", pem(ca_, false));
    installServer("server-1");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Issues a new identity under ca_ and replaces both files. Key and certificate do not match
  // between the two writes, so no handshake may run in between.
  void installServer(const std::string& name) {
    Identity server = issue(name, &ca_, false);
    writeFile(dir_ / "server.key", pem(server, true));
    writeFile(dir_ / "server.pem", pem(server, false));
  }

  // Only the path; the test that needs the FIFO creates it with mkfifo.
  std::string fifo() const { return (dir_ / "fifo").string(); }

  TlsServerConfig config() const {
    TlsServerConfig c;
    c.CertFile = (dir_ / "server.pem").string();
    c.KeyFile = (dir_ / "server.key").string();
    return c;
  }

  // The interval of zero lets the next handshake notice changed files at once. The log callback
  // keeps this, so the context must not outlive the fixture.
  std::unique_ptr<webconfig::TlsContext> create(const TlsServerConfig& c) {
    auto [ctx, err] = webconfig::TlsContext::Create(
        c, [this](std::string_view m) { logged_.emplace_back(m); }, std::chrono::seconds(0));
    EXPECT_FALSE(err) << err.message();
    // A structured binding is not moved implicitly on return, and the unique_ptr cannot be copied.
    return std::move(ctx);
  }

  // The defaults mean no client certificate, no version ceiling and a full handshake. The pointers
  // are borrowed for the length of one handshake() call.
  struct ClientOptions {
    const Identity* identity = nullptr;
    int maxVersion = 0;
    SSL_SESSION* session = nullptr;
  };

  // The fields after serverDone are filled only when both ends finish the handshake; otherwise
  // they keep these defaults and session stays null.
  struct Outcome {
    bool serverDone = false;
    std::string serverCN;  // the certificate the client saw
    int version = 0;
    bool reused = false;
    SSL_SESSION* session = nullptr;  // the client's, to resume with; owned by the caller
  };

  // One handshake between the server context and an OpenSSL client over a
  // socketpair, both ends driven in turn on this thread.
  Outcome handshake(webconfig::TlsContext& server, const ClientOptions& opts) {
    // Acquire() hands over a reference, which Ctx gives back at the end of the handshake.
    Ctx serverCtx(server.Acquire());
    Ctx clientCtx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_load_verify_locations(clientCtx.get(), (dir_ / "ca.pem").c_str(), nullptr);
    // The client gives up on a server whose chain does not lead to ca.pem, so a finished handshake
    // also proves the served chain.
    SSL_CTX_set_verify(clientCtx.get(), SSL_VERIFY_PEER, nullptr);
    if (opts.maxVersion) SSL_CTX_set_max_proto_version(clientCtx.get(), opts.maxVersion);
    if (opts.identity) {
      SSL_CTX_use_certificate(clientCtx.get(), opts.identity->cert.get());
      SSL_CTX_use_PrivateKey(clientCtx.get(), opts.identity->key.get());
    }
    int fds[2];
    // Both sockets are non-blocking: with blocking ones the first SSL_accept would wait forever
    // for a hello that this same thread has yet to send.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    Ssl s(SSL_new(serverCtx.get())), c(SSL_new(clientCtx.get()));
    SSL_set_fd(s.get(), fds[0]);
    SSL_set_fd(c.get(), fds[1]);
    // Must be set before SSL_connect, which offers the session. OpenSSL takes a reference of its
    // own, so the caller still frees its session.
    if (opts.session) SSL_set_session(c.get(), opts.session);
    Outcome out;
    bool clientDone = false, serverFailed = false, clientFailed = false;
    char byte = 0;
    // Each turn moves at least one flight or fails an end; a handshake is a handful of flights.
    for (int turn = 0; turn < 64 && !(out.serverDone && clientDone) && !serverFailed && !clientFailed; turn++) {
      if (!out.serverDone) {
        int r = SSL_accept(s.get());
        out.serverDone = r == 1;
        // Asked right after the call it explains, since SSL_get_error also looks at this thread's
        // error queue. WANT_READ and WANT_WRITE only mean that the other end has to move next.
        int e = SSL_get_error(s.get(), r);
        serverFailed = r != 1 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
      }
      if (!clientDone) {
        int r = SSL_connect(c.get());
        clientDone = r == 1;
        int e = SSL_get_error(c.get(), r);
        clientFailed = r != 1 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
      }
    }
    if (out.serverDone && clientDone) {
      // A byte each way: the client then has the server's session tickets,
      // and a refused certificate under TLS 1.3 (checked after the client
      // finished) shows on the server side here.
      bool wrote = SSL_write(c.get(), "x", 1) == 1;
      // Replaces the result of the handshake: serverDone stays true only if all four calls move
      // their byte, and the first that fails skips the rest.
      out.serverDone = wrote && SSL_read(s.get(), &byte, 1) == 1 && SSL_write(s.get(), "y", 1) == 1 &&
                       SSL_read(c.get(), &byte, 1) == 1;
      X509* peer = SSL_get0_peer_certificate(c.get());
      out.serverCN = peer ? commonName(peer) : "";
      out.version = SSL_version(c.get());
      out.reused = SSL_session_reused(c.get());
      // A connection closed without close_notify drops its session.
      SSL_shutdown(c.get());
      SSL_shutdown(s.get());
      // Taken after the reads above, which bring in the TLS 1.3 tickets. The get1 call adds a
      // reference, so the session outlives the connection.
      out.session = SSL_get1_session(c.get());
    }
    // An expected refusal leaves entries in this thread's error queue, which the next handshake's
    // SSL_get_error would take for its own.
    ERR_clear_error();
    ::close(fds[0]);
    ::close(fds[1]);
    return out;
  }

  fs::path dir_;
  // ca_ signs the servers and client_, and its certificate is the one in ca.pem. otherCA_ is never
  // written to a file, so neither end can verify strangerClient_.
  Identity ca_, otherCA_, client_, strangerClient_;
  std::vector<std::string> logged_;
};

// Runs the client authentication modes against clients with no certificate, a trusted one or one
// from an unknown authority. RequestClientCert and RequireAnyClientCert accept the stranger
// because they ask without verifying; the two verifying modes refuse it.
TEST_F(Tls, ClientAuthenticationModes) {
  enum Presented { None, Trusted, Stranger };
  struct Case {
    ClientAuth mode;
    Presented client;
    bool accepted;
  };
  const Case cases[] = {
      {ClientAuth::NoClientCert, None, true},
      {ClientAuth::RequestClientCert, None, true},
      {ClientAuth::RequestClientCert, Stranger, true},
      {ClientAuth::RequireAnyClientCert, None, false},
      {ClientAuth::RequireAnyClientCert, Stranger, true},
      {ClientAuth::VerifyClientCertIfGiven, None, true},
      {ClientAuth::VerifyClientCertIfGiven, Trusted, true},
      {ClientAuth::VerifyClientCertIfGiven, Stranger, false},
      {ClientAuth::RequireAndVerifyClientCert, None, false},
      {ClientAuth::RequireAndVerifyClientCert, Trusted, true},
      {ClientAuth::RequireAndVerifyClientCert, Stranger, false},
  };
  // Both versions are run because the refusal comes at different points: within the client's
  // handshake under TLS 1.2, after it under TLS 1.3.
  for (int maxVersion : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (const auto& c : cases) {
      TlsServerConfig config = this->config();
      config.ClientAuthType = c.mode;
      // The modes that do not verify get the CA file too, so a stranger accepted there is down to
      // the mode and not to a missing CA.
      if (c.mode != ClientAuth::NoClientCert) config.ClientCAFile = (dir_ / "ca.pem").string();
      auto server = create(config);
      ClientOptions opts;
      opts.maxVersion = maxVersion;
      opts.identity = c.client == Trusted ? &client_ : c.client == Stranger ? &strangerClient_ : nullptr;
      Outcome out = handshake(*server, opts);
      // A refused client leaves a null session, which SSL_SESSION_free ignores.
      SSL_SESSION_free(out.session);
      EXPECT_EQ(out.serverDone, c.accepted)
          << "mode " << static_cast<int>(c.mode) << " client " << c.client << " version " << maxVersion;
    }
  }
}

// The highest version common to both ends must win. A server range of 1.2 to 1.3 meets a client
// ceiling of 1.2 at 1.2, while a ceiling of 1.1 leaves no overlap and gives 0.
TEST_F(Tls, ProtocolVersions) {
  struct Case {
    TlsVersion min, max;
    int clientMax;
    int want;  // 0: refused
  };
  const Case cases[] = {
      {TlsVersion::TLS12, TlsVersion::TLS13, 0, TLS1_3_VERSION},
      {TlsVersion::TLS12, TlsVersion::TLS13, TLS1_2_VERSION, TLS1_2_VERSION},
      {TlsVersion::TLS12, TlsVersion::TLS13, TLS1_1_VERSION, 0},
      {TlsVersion::TLS13, TlsVersion::TLS13, TLS1_2_VERSION, 0},
      {TlsVersion::TLS12, TlsVersion::TLS12, 0, TLS1_2_VERSION},
  };
  for (const auto& c : cases) {
    TlsServerConfig config = this->config();
    config.MinVersion = c.min;
    config.MaxVersion = c.max;
    auto server = create(config);
    ClientOptions opts;
    opts.maxVersion = c.clientMax;
    Outcome out = handshake(*server, opts);
    SSL_SESSION_free(out.session);
    EXPECT_EQ(out.serverDone ? out.version : 0, c.want) << static_cast<int>(c.min) << "-" << static_cast<int>(c.max)
                                                        << " client max " << c.clientMax;
  }
}

// With peer verification on, OpenSSL does not resume a session unless the server has set a session
// id context, so this test depends on the server context setting one.
TEST_F(Tls, SessionsResumeUnderClientVerification) {
  for (int maxVersion : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    TlsServerConfig config = this->config();
    config.ClientAuthType = ClientAuth::RequireAndVerifyClientCert;
    config.ClientCAFile = (dir_ / "ca.pem").string();
    auto server = create(config);
    ClientOptions opts;
    opts.identity = &client_;
    opts.maxVersion = maxVersion;
    Outcome first = handshake(*server, opts);
    // Stops here on failure, since there would be no session to offer in the second handshake.
    ASSERT_TRUE(first.serverDone);
    EXPECT_FALSE(first.reused);
    opts.session = first.session;
    Outcome second = handshake(*server, opts);
    EXPECT_TRUE(second.serverDone);
    EXPECT_TRUE(second.reused) << maxVersion;
    // Freed only now, because opts.session borrowed it for the second handshake.
    SSL_SESSION_free(first.session);
    SSL_SESSION_free(second.session);
  }
}

TEST_F(Tls, CipherSuitesAndCurvesApply) {
  TlsServerConfig config = this->config();
  // Without TLS 1.3 the handshake below has to use the one configured suite.
  config.MaxVersion = TlsVersion::TLS12;
  config.CipherSuites = {"ECDHE-ECDSA-AES256-GCM-SHA384"};
  // This concerns the key exchange; the server's own key is on P-256, and the handshake at the end
  // shows that it still works.
  config.CurvePreferences = {"P-384"};
  auto server = create(config);
  Ctx ctx(server->Acquire());
  Ssl ssl(SSL_new(ctx.get()));
  // The list belongs to ssl and is not freed here.
  STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(ssl.get());
  std::vector<std::string> names;
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); i++) names.emplace_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
  // The TLS 1.3 suites stay the library's; the older ones are exactly those configured.
  EXPECT_EQ(names.back(), "ECDHE-ECDSA-AES256-GCM-SHA384");
  // OpenSSL's names for TLS 1.3 suites begin with "TLS_" and the older ones do not, so this counts
  // the older ones.
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("TLS_", 0) != 0; }), 1);
  EXPECT_TRUE(SSL_get_options(ssl.get()) & SSL_OP_NO_RENEGOTIATION);
  Outcome out = handshake(*server, {});
  SSL_SESSION_free(out.session);
  EXPECT_TRUE(out.serverDone);
}

// Each case spoils one thing in a good config and gives the start of the error expected from
// Create, which must return no context.
TEST_F(Tls, StartFailsOnFilesThatDoNotLoad) {
  struct Case {
    std::string name;
    std::function<void(TlsServerConfig&)> change;
    std::string errStart;
  };
  const Case cases[] = {
      // The texts of OpenSSL's own file loaders, which these files were read with before.
      {"missing cert", [&](TlsServerConfig& c) { c.CertFile = (dir_ / "absent.pem").string(); },
       "tls_server_config.cert_file " + (dir_ / "absent.pem").string() +
           ": error:80000002:system library::No such file or directory"},
      {"key as cert", [&](TlsServerConfig& c) { c.CertFile = c.KeyFile; },
       "tls_server_config.cert_file " + (dir_ / "server.key").string() + ": error:0A080009:SSL routines::PEM lib"},
      {"another key",
       [&](TlsServerConfig& c) {
         // A well-formed key, but the client's: it loads and then fails to match the certificate
         // in server.pem.
         writeFile(dir_ / "other.key", pem(client_, true));
         c.KeyFile = (dir_ / "other.key").string();
       },
       "tls_server_config.key_file "},
      {"CA not PEM",
       [&](TlsServerConfig& c) {
         writeFile(dir_ / "bad-ca.pem", "not a certificate\n");
         c.ClientAuthType = ClientAuth::RequireAndVerifyClientCert;
         c.ClientCAFile = (dir_ / "bad-ca.pem").string();
       },
       "tls_server_config.client_ca_file " + (dir_ / "bad-ca.pem").string() +
           ": error:05800088:x509 certificate routines::no certificate or crl found"},
      // OpenSSL's own loaders would wait here for a writer that never comes.
      {"cert is a FIFO", [&](TlsServerConfig& c) { c.CertFile = fifo(); },
       fmt::format("tls_server_config.cert_file {0}: open {0}: not a regular file", fifo())},
      {"key is a FIFO", [&](TlsServerConfig& c) { c.KeyFile = fifo(); },
       fmt::format("tls_server_config.key_file {0}: open {0}: not a regular file", fifo())},
      {"CA is a FIFO",
       [&](TlsServerConfig& c) {
         c.ClientAuthType = ClientAuth::RequireAndVerifyClientCert;
         c.ClientCAFile = fifo();
       },
       fmt::format("tls_server_config.client_ca_file {0}: open {0}: not a regular file", fifo())},
  };
  // Made before the loop, since three of the cases point at this one FIFO.
  ASSERT_EQ(::mkfifo(fifo().c_str(), 0600), 0);
  for (const auto& c : cases) {
    TlsServerConfig config = this->config();
    c.change(config);
    auto [ctx, err] = webconfig::TlsContext::Create(config, nullptr);
    EXPECT_EQ(ctx, nullptr) << c.name;
    // Searching backwards from position 0 can match only there, so this is a starts-with test.
    EXPECT_EQ(err.message().rfind(c.errStart, 0), 0u) << c.name << ": " << err.message();
  }
}

// The certificates after the first in the certificate file are its chain:
// a client that trusts only the root needs the intermediate from the server.
TEST_F(Tls, ServesTheChainOfTheCertificateFile) {
  Identity intermediate = issue("intermediate", &ca_, true);
  Identity leaf = issue("leaf", &intermediate, false);
  writeFile(dir_ / "server.key", pem(leaf, true));
  // The leaf goes first, as it is the certificate that server.key belongs to; the intermediate
  // follows as its chain.
  writeFile(dir_ / "server.pem", pem(leaf, false) + pem(intermediate, false));
  auto server = create(config());
  Outcome out = handshake(*server, {});
  SSL_SESSION_free(out.session);
  EXPECT_TRUE(out.serverDone);
  EXPECT_EQ(out.serverCN, "leaf");
}

TEST_F(Tls, NewConnectionsFollowTheFilesAndKeepTheLastGoodOnes) {
  auto server = create(config());
  // Each call is a full new connection, so it also gives the server the occasion to look at its
  // files again.
  auto servedName = [&] {
    Outcome out = handshake(*server, {});
    SSL_SESSION_free(out.session);
    return out.serverDone ? out.serverCN : "refused";
  };
  EXPECT_EQ(servedName(), "server-1");

  installServer("server-2");
  EXPECT_EQ(servedName(), "server-2");
  EXPECT_TRUE(logged_.empty());

  // A broken certificate keeps the last good one, with one error for it.
  writeFile(dir_ / "server.pem", "-----BEGIN CERTIFICATE-----\ngarbage\n");
  EXPECT_EQ(servedName(), "server-2");
  EXPECT_EQ(servedName(), "server-2");
  // Two connections met the same broken file, yet it is logged once. An assertion, because the
  // next line reads the first entry.
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_NE(logged_[0].find("tls_server_config.cert_file " + (dir_ / "server.pem").string()), std::string::npos)
      << logged_[0];

  // A key that does not match is as broken.
  Identity stray = issue("stray", &ca_, false);
  writeFile(dir_ / "server.key", pem(stray, true));
  EXPECT_EQ(servedName(), "server-2");
  // The files changed again and still do not load, which adds a second message.
  EXPECT_EQ(logged_.size(), 2u);

  // Once both files are good again the server moves on to them, and the recovery logs nothing.
  installServer("server-3");
  EXPECT_EQ(servedName(), "server-3");
  EXPECT_EQ(logged_.size(), 2u);
}

// Create reads the first pair of files, and the hour's interval has not passed at the handshake,
// so the new pair goes unnoticed and server-1 is still served.
TEST_F(Tls, ChecksTheFilesAtMostOncePerInterval) {
  auto [server, err] = webconfig::TlsContext::Create(config(), nullptr, std::chrono::hours(1));
  ASSERT_FALSE(err) << err.message();
  installServer("server-2");
  Outcome out = handshake(*server, {});
  SSL_SESSION_free(out.session);
  EXPECT_EQ(out.serverCN, "server-1");
}

}  // namespace
