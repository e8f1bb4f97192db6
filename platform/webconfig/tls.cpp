#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/files/files.h"
#include "platform/webconfig/detail.h"
#include "platform/webconfig/webconfig.h"

namespace webconfig {
namespace detail {

std::optional<std::string_view> CipherSuite(std::string_view name) {
  static constexpr std::string_view kSuites[][2] = {
      {"TLS_RSA_WITH_RC4_128_SHA", ""},
      {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", "DES-CBC3-SHA"},
      {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
      {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
      {"TLS_RSA_WITH_AES_128_CBC_SHA256", "AES128-SHA256"},
      {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
      {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384"},
      {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", ""},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
      {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", ""},
      {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", "ECDHE-RSA-DES-CBC3-SHA"},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
      {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "ECDHE-ECDSA-AES128-SHA256"},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "ECDHE-RSA-AES128-SHA256"},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
      // Older spellings that the same files still use.
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"TLS_AES_128_GCM_SHA256", kTls13Suite},
      {"TLS_AES_256_GCM_SHA384", kTls13Suite},
      {"TLS_CHACHA20_POLY1305_SHA256", kTls13Suite},
  };
  for (const auto& [iana, openssl] : kSuites) {
    if (iana == name) return openssl;
  }
  return std::nullopt;
}

}  // namespace detail

namespace {

struct ContextFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, ContextFree>;

// The reason of the newest OpenSSL error; empties the thread's error queue
// so that a later failure does not show this one.
std::string takeOpenSSLError() {
  // A missing or unreadable file shows as a system error first, then as a
  // vaguer "system lib" from the loader.
  unsigned long code = ERR_peek_error();
  if (ERR_GET_LIB(code) != ERR_LIB_SYS) code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

int protocolVersion(TlsVersion v) {
  switch (v) {
    case TlsVersion::TLS10:
      return TLS1_VERSION;
    case TlsVersion::TLS11:
      return TLS1_1_VERSION;
    case TlsVersion::TLS12:
      return TLS1_2_VERSION;
    case TlsVersion::TLS13:
      break;
  }
  return TLS1_3_VERSION;
}

// An encrypted key would otherwise make OpenSSL prompt on the terminal.
int refusePassphrase(char*, int, int, void*) { return 0; }

// The modes that ask for a certificate without checking it.
int acceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

// TLS 1.2 suites offered unless cipher_suites names others: AEAD with
// forward secrecy only, no CBC (the widely used intermediate server
// profile). TLS 1.3 suites are all of this kind already.
constexpr const char* kDefaultTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Resumed sessions must come from this server's own sessions.
constexpr unsigned char kSessionContext[] = "cellwarden";

// A CA bundle is some hundreds of kilobytes; this only keeps a wrong path
// (a device, a huge log) from eating memory.
constexpr std::size_t kMaxPemBytes = 16 << 20;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The files are read here, not by OpenSSL's file loaders, which open
// whatever the path names and wait forever on a FIFO. Failures read as
// those loaders' did.
errors::Result<std::string> readPem(std::string_view key, const std::string& file) {
  auto [fd, openErr] = files::Open(file, O_RDONLY, files::Accept::RegularFile);
  if (int errnum = errno; openErr && errnum != 0) {
    ERR_raise(ERR_LIB_SYS, errnum);
    return {{}, errors::Errorf("tls_server_config.{} {}: {}", key, file, takeOpenSSLError())};
  }
  if (openErr) return {{}, errors::Errorf("tls_server_config.{} {}: {}", key, file, openErr)};
  auto [bytes, readErr] = files::ReadUpTo(fd, file, kMaxPemBytes + 1);
  ::close(fd);
  if (readErr) return {{}, errors::Errorf("tls_server_config.{} {}: {}", key, file, readErr)};
  if (bytes.size() > kMaxPemBytes) {
    return {{}, errors::Errorf("tls_server_config.{} {}: larger than {} bytes", key, file, kMaxPemBytes)};
  }
  return {std::move(bytes), {}};
}

// Fits an int: readPem bounds the bytes.
BioPtr memoryBio(std::string_view bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// The first certificate is the server's, any others its chain, as
// SSL_CTX_use_certificate_chain_file reads them.
bool useCertificateChain(SSL_CTX* ctx, std::string_view pem) {
  BioPtr in = memoryBio(pem);
  if (!in) return false;
  X509* cert = PEM_read_bio_X509_AUX(in.get(), nullptr, refusePassphrase, nullptr);
  if (cert == nullptr) {
    ERR_raise(ERR_LIB_SSL, ERR_R_PEM_LIB);
    return false;
  }
  int used = SSL_CTX_use_certificate(ctx, cert);
  X509_free(cert);
  if (used != 1 || SSL_CTX_clear_chain_certs(ctx) != 1) return false;
  while (X509* ca = PEM_read_bio_X509(in.get(), nullptr, refusePassphrase, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, ca) != 1) {
      X509_free(ca);
      return false;
    }
  }
  // The end of the data reads as "no start line"; any other error is a
  // broken certificate in the chain.
  unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) != ERR_LIB_PEM || ERR_GET_REASON(last) != PEM_R_NO_START_LINE) return false;
  ERR_clear_error();
  return true;
}

bool usePrivateKey(SSL_CTX* ctx, std::string_view pem) {
  BioPtr in = memoryBio(pem);
  if (!in) return false;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in.get(), nullptr, refusePassphrase, nullptr);
  if (key == nullptr) {
    ERR_raise(ERR_LIB_SSL, ERR_R_PEM_LIB);
    return false;
  }
  int used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  return used == 1;
}

// The certificates (and revocation lists) of the client CA file verify
// clients, as SSL_CTX_load_verify_locations reads them; the certificates'
// subjects, each once, are the names sent in the certificate request, as
// SSL_load_client_CA_file gives them.
bool useClientCAs(SSL_CTX* ctx, std::string_view pem) {
  BioPtr in = memoryBio(pem);
  if (!in) return false;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(in.get(), nullptr, refusePassphrase, nullptr);
  if (infos == nullptr) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  bool ok = names != nullptr;
  for (int i = 0; ok && i < sk_X509_INFO_num(infos); i++) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->crl != nullptr && X509_STORE_add_crl(store, info->crl) != 1) ok = false;
    if (!ok || info->x509 == nullptr) continue;
    if (X509_STORE_add_cert(store, info->x509) != 1) {
      ok = false;
      continue;
    }
    const X509_NAME* subject = X509_get_subject_name(info->x509);
    bool seen = false;
    for (int j = 0; !seen && j < sk_X509_NAME_num(names); j++) {
      seen = X509_NAME_cmp(sk_X509_NAME_value(names, j), subject) == 0;
    }
    if (seen) continue;
    X509_NAME* copy = X509_NAME_dup(subject);
    if (copy == nullptr || sk_X509_NAME_push(names, copy) == 0) {
      X509_NAME_free(copy);
      ok = false;
    }
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  // OpenSSL's loader says so too; the queue is empty otherwise.
  if (ok && sk_X509_NAME_num(names) == 0) ERR_raise(ERR_LIB_X509, X509_R_NO_CERTIFICATE_OR_CRL_FOUND);
  if (!ok || sk_X509_NAME_num(names) == 0) {
    sk_X509_NAME_pop_free(names, X509_NAME_free);
    return false;
  }
  SSL_CTX_set_client_CA_list(ctx, names);
  return true;
}

errors::Result<ContextPtr> buildContext(const TlsServerConfig& c) {
  auto fail = [](std::string_view key, std::string_view file) {
    return errors::Result<ContextPtr>{
        nullptr, errors::Errorf("tls_server_config.{} {}: {}", key, file, takeOpenSSLError())};
  };
  ContextPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return fail("", "context");
  SSL_CTX* raw = ctx.get();
  SSL_CTX_set_min_proto_version(raw, protocolVersion(c.MinVersion));
  SSL_CTX_set_max_proto_version(raw, protocolVersion(c.MaxVersion));
  uint64_t options = SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION;
  if (c.PreferServerCipherSuites) options |= SSL_OP_CIPHER_SERVER_PREFERENCE;
  SSL_CTX_set_options(raw, options);
  if (!c.CipherSuites.empty()) {
    std::string list = fmt::format("{}", fmt::join(c.CipherSuites, ":"));
    if (SSL_CTX_set_cipher_list(raw, list.c_str()) != 1) return fail("cipher_suites", list);
  } else if (SSL_CTX_set_cipher_list(raw, kDefaultTls12Suites) != 1) {
    return fail("cipher_suites", kDefaultTls12Suites);
  }
  if (!c.CurvePreferences.empty()) {
    std::string list = fmt::format("{}", fmt::join(c.CurvePreferences, ":"));
    if (SSL_CTX_set1_groups_list(raw, list.c_str()) != 1) return fail("curve_preferences", list);
  }
  SSL_CTX_set_default_passwd_cb(raw, refusePassphrase);
  auto [certPem, certErr] = readPem("cert_file", c.CertFile);
  if (certErr) return {nullptr, certErr};
  if (!useCertificateChain(raw, certPem)) return fail("cert_file", c.CertFile);
  auto [keyPem, keyErr] = readPem("key_file", c.KeyFile);
  if (keyErr) return {nullptr, keyErr};
  if (!usePrivateKey(raw, keyPem)) return fail("key_file", c.KeyFile);
  if (SSL_CTX_check_private_key(raw) != 1) return fail("key_file", c.KeyFile);
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_SERVER);
  SSL_CTX_set_session_id_context(raw, kSessionContext, sizeof kSessionContext - 1);

  if (!c.ClientCAFile.empty()) {
    auto [caPem, caErr] = readPem("client_ca_file", c.ClientCAFile);
    if (caErr) return {nullptr, caErr};
    if (!useClientCAs(raw, caPem)) return fail("client_ca_file", c.ClientCAFile);
  }
  switch (c.ClientAuthType) {
    case ClientAuth::NoClientCert:
      SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
      break;
    case ClientAuth::RequestClientCert:
      SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, acceptAnyCertificate);
      break;
    case ClientAuth::RequireAnyClientCert:
      SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAnyCertificate);
      break;
    case ClientAuth::VerifyClientCertIfGiven:
      SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
      break;
    case ClientAuth::RequireAndVerifyClientCert:
      SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      break;
  }
  ERR_clear_error();
  return {std::move(ctx), {}};
}

// What a file looks like on disk: a replaced, rewritten or re-linked file
// changes at least one of these.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  int statErrno = 0;

  bool operator==(const FileStamp& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec && statErrno == o.statErrno;
  }
};

FileStamp stampOf(const std::string& path) {
  FileStamp s;
  if (path.empty()) return s;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    s.statErrno = errno;
    return s;
  }
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.modified = st.st_mtim;
  s.changed = st.st_ctim;
  return s;
}

using Stamps = std::array<FileStamp, 3>;

}  // namespace

struct TlsContext::State {
  TlsServerConfig config;
  LogFunction logError;
  std::chrono::steady_clock::duration interval;

  // Held by the one thread that looks at the files; others go on with the
  // current context meanwhile.
  std::mutex checking;
  std::atomic<std::chrono::steady_clock::rep> nextCheck{0};
  Stamps loaded;
  std::optional<Stamps> failed;  // the files as they were when a rebuild last failed

  std::mutex currentMutex;
  ContextPtr current;

  Stamps stamps() const {
    return {stampOf(config.CertFile), stampOf(config.KeyFile), stampOf(config.ClientCAFile)};
  }

  void refreshIfChanged() {
    auto now = std::chrono::steady_clock::now();
    if (now.time_since_epoch().count() < nextCheck.load(std::memory_order_relaxed)) return;
    std::unique_lock lock(checking, std::try_to_lock);
    if (!lock.owns_lock()) return;
    nextCheck.store((now + interval).time_since_epoch().count(), std::memory_order_relaxed);
    // Stamped before reading: a change during the rebuild shows at the next check.
    Stamps seen = stamps();
    if (seen == loaded || (failed && seen == *failed)) return;
    auto [ctx, err] = buildContext(config);
    if (err) {
      failed = seen;
      if (logError) logError("TLS files changed but do not load, keeping the previous ones: " + err.message());
      return;
    }
    loaded = seen;
    failed.reset();
    std::lock_guard guard(currentMutex);
    current = std::move(ctx);
  }
};

TlsContext::TlsContext(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsContext::~TlsContext() = default;

errors::Result<std::unique_ptr<TlsContext>> TlsContext::Create(const TlsServerConfig& config, LogFunction logError,
                                                               std::chrono::steady_clock::duration minCheckInterval) {
  auto state = std::make_unique<State>();
  state->config = config;
  state->logError = std::move(logError);
  state->interval = minCheckInterval;
  state->loaded = state->stamps();
  auto [ctx, err] = buildContext(config);
  if (err) return {nullptr, err};
  state->current = std::move(ctx);
  state->nextCheck = (std::chrono::steady_clock::now() + minCheckInterval).time_since_epoch().count();
  return {std::unique_ptr<TlsContext>(new TlsContext(std::move(state))), {}};
}

ssl_ctx_st* TlsContext::Acquire() {
  state_->refreshIfChanged();
  std::lock_guard guard(state_->currentMutex);
  SSL_CTX_up_ref(state_->current.get());
  return state_->current.get();
}

}  // namespace webconfig
