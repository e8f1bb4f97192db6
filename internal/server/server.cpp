/*
 * Brings the exporter's HTTP service up, runs it and shuts it down. SetUp reads flags and the
 * configuration file, starts logging, builds the HTTP server with its routes and finally the
 * collectors; Run and Stop use the server object made there, so SetUp must have succeeded first. A
 * scrape passes the middleware chain, and only then is the registry served. A stop signal reaches
 * Exit, which fires ExitSignal, while Stop does the actual shutdown within a time limit.
 */
#include "internal/server/server.h"

#include <unistd.h>

#include <chrono>

#include "config/config.h"
#include "internal/exporter/collectors.h"
#include "internal/exporter/config.h"
#include "internal/exporter/registry.h"
#include "internal/metrics/response_counts.h"
#include "internal/server/auth.h"
#include "internal/server/head.h"
#include "internal/server/landpage.h"
#include "internal/server/ratelimit_middlware.h"
#include "pkg/logger/bytesize.h"
#include "pkg/logger/filerotator.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/output.h"
#include "pkg/ratelimit/ratelimit.h"
#include "pkg/utils/file.h"
#include "pkg/utils/signal.h"
#include "platform/duration/duration.h"
#include "platform/flags/flags.h"
#include "platform/prom/promhttp.h"
#include "platform/text/text.h"
#include "platform/webconfig/webconfig.h"

namespace server {
namespace {

using namespace std::chrono_literals;

constexpr auto kShutdownTimeout = 1s;
// A configuration file is a few hundred bytes; this only keeps a wrong path
// (a device, a huge log) from eating memory.
constexpr std::size_t kMaxConfigFileSize = 16 << 20;

}  // namespace

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid.
const exporter::Config& defaultCommonConfig() {
  static const exporter::Config config{
      .Logging = {.Level = "debug", .LogPath = "/var/log/exporter.log", .MaxSize = "10MB", .MaxAge = 168h},
      .Address = "127.0.0.1",
      .Port = 8080,
      .MetricsPath = "/metrics",
  };
  return config;
}

// Only stores its arguments; nothing is opened before SetUp. The registry and the exit event must
// not be null, because setup and Exit dereference them without a check.
Server* NewServer(std::string name, std::string version, exporter::Config config,
                  std::shared_ptr<prom::Registry> promReg, std::shared_ptr<Event> exitSignal) {
  // Never freed: detached threads (listener, signal watcher, stuck scrapes)
  // may still use it while the process exits.
  auto* s = new Server();
  s->Name = std::move(name);
  s->Version = std::move(version);
  s->CommonConfig = std::move(config);
  s->promReg = std::move(promReg);
  s->ExitSignal = std::move(exitSignal);
  return s;
}

void Server::PrintVersion() const { logger::Infof("{} version: {}\n", Name, Version); }

// The order matters: logging and the HTTP server take their settings from CommonConfig, which the
// file may change, and the collectors call into the server object. The first error from the
// configuration, logging or HTTP step ends start-up.
errors::Error Server::SetUp() {
  parse();
  if (auto err = loadConfig()) {
    logger::Errorf("SetUp error: {}", err);
    return err;
  }
  if (auto err = setupLog()) {
    logger::Errorf("SetUp error: {}", err);
    return err;
  }
  if (auto err = setupHttpServer()) {
    // A web config failure has already been logged in setupHttpServer, and the flag keeps it from
    // appearing twice.
    if (!SetUpErrorLogged) logger::Errorf("SetUp error: {}", err);
    return err;
  }
  // Unlike the steps above, a failure here is only logged and start-up goes on.
  if (auto err = exporter::Unpack(ExporterConfig)) {
    logger::Error("Failed to unpack config: ", err);
    logger::Infof("Use default config");
  }
  logger::Infof("Using command-line parameters to override configuration parameters");
  // Comes after Unpack so that the command-line value has the last word over the one from the
  // file.
  ExporterConfig.ScrapeUri = *config::Options().ScrapeUri;
  exporter::SetUpCollectors({CommonConfig, Version, exporter::BuildRevision(),
                             [](const std::string& line) { logger::Warnf("{}", line); },
                             [this](std::size_t count) { server->HoldDescriptors(count); }});
  return {};
}

void Server::parse() {
  flags::CommandLine().Parse(flags::Arguments());
  config::CheckOptions();
}

errors::Error Server::loadConfig() {
  const std::string& path = exporter::ConfigPath();
  auto [content, readErr] = utils::ReadFile(path, kMaxConfigFileSize);
  // An unreadable file does not stop start-up: the empty error lets SetUp go on with the
  // configuration given to NewServer.
  if (readErr) {
    logger::Errorf("Failed to read config file: {}", readErr);
    logger::Infof("Use default config");
    return {};
  }
  if (auto err = exporter::DecodeCommonConfig(content, CommonConfig)) {
    logger::Errorf("Failed to parse config file: {}", err);
    // Going on would serve without the TLS or authentication asked for.
    if (auto keyErr = exporter::WebConfigKeyError(content)) {
      return errors::Error::Wrap(fmt::format("config file {}: web_config_file: ", path), keyErr);
    }
    logger::Infof("Use default config");
    return {};
  }
  logger::Infof("Loaded config file from: {}", path);
  logger::Infof("CommonConfig file loaded");
  return {};
}

// Changes the options and the mux in place, so it has to run before the options are moved into the
// server. A failure leaves early and the caller gives up start-up.
errors::Error Server::loadWebConfig(http::ServerOptions& options, http::ServeMux& mux) {
  auto [web, err] = webconfig::LoadWebConfig(CommonConfig.WebConfigFile);
  if (err) return err;
  if (web.Tls.Enabled()) {
    auto [tls, tlsErr] = webconfig::TlsContext::Create(
        web.Tls, [](std::string_view message) { logger::Errorf("{}", message); });
    if (tlsErr) return errors::Error::Wrap(fmt::format("web config file {}: ", CommonConfig.WebConfigFile), tlsErr);
    // Shared with the server's connections, which may outlive this frame.
    std::shared_ptr<webconfig::TlsContext> shared = std::move(tls);
    options.tlsContext = [shared] { return shared->Acquire(); };
  }
  // With no users configured no authentication step is installed. Otherwise the credentials, the
  // check slots and the failure record are made once and shared by all requests, so the limits
  // apply across requests and not to each one separately.
  if (!web.Users.empty()) {
    mux.Use(BasicAuthStep(std::make_shared<webconfig::BasicAuth>(web.Users),
                          std::make_shared<PasswordCheckSlots>(kConcurrentPasswordChecks),
                          std::make_shared<FailedAttempts>(kFailedAttemptLimits)));
  }
  options.extraHeaders = std::move(web.Headers);
  return {};
}

errors::Error Server::setupLog() {
  const logger::Config& logging = CommonConfig.Logging;
  // Parsed before Init, so a bad size is still reported through the logger as it stood, and then
  // stops start-up.
  auto [size, err] = logger::ParseByteSize(logging.MaxSize);
  if (err) {
    logger::Errorf("Parsing log size failed: {}", err);
    return err;
  }
  auto rotator = logger::NewFileRotator(logging.LogPath, logger::SizeLimit(size), logging.MaxAge);
  logger::Init(std::move(rotator), logging.Level);
  return {};
}

// Validates the settings before it takes over or opens sockets. The landing page and icon are
// routed after the server object exists, which works because both sides share the same mux.
errors::Error Server::setupHttpServer() {
  exporter::RegisterPrometheus(*promReg);

  const std::string& metricsPath = CommonConfig.MetricsPath;
  // These would shadow the landing page or the icon, or leave the metrics unreachable.
  if (metricsPath.empty() || metricsPath == "/" || metricsPath == "/favicon.ico") {
    return errors::Errorf("metrics path \"{}\" collides with a fixed route", metricsPath);
  }
  const RatelimitOptions& ratelimitOptions = RatelimitOptionValues();
  if (*ratelimitOptions.UseRatelimit) {
    auto [limiter, err] = ratelimit::NewRateLimiter(*ratelimitOptions.RateLimitInterval, *ratelimitOptions.RateLimitSize);
    // Not fatal: the step is added all the same, and with a null limiter it lets requests pass.
    if (err) logger::Errorf("ratelimit middleware init error: {}", err);
    Use({Ratelimit(limiter)});
  }
  // Must come before the cast to an unsigned size below, where -1 would turn into an enormous
  // limit.
  if (CommonConfig.MaxConnections < 0) {
    return errors::Errorf("max_connections {} is not a number of connections", CommonConfig.MaxConnections);
  }
  if (CommonConfig.IdleTimeout < duration::Duration::zero()) {
    return errors::Errorf("idle_timeout {} is not a duration", duration::Format(CommonConfig.IdleTimeout));
  }
  auto mux = std::make_shared<http::ServeMux>();
  http::ServerOptions options;
  options.maxConnections = static_cast<std::size_t>(CommonConfig.MaxConnections);
  // 500 microseconds become 1 millisecond instead of 0. A configured zero leaves the option's own
  // default in place.
  if (CommonConfig.IdleTimeout > duration::Duration::zero()) {
    // Rounded up: a timeout below a millisecond still waits.
    options.idleTimeout = std::chrono::ceil<std::chrono::milliseconds>(CommonConfig.IdleTimeout);
  }
  if (CommonConfig.ExporterMetrics) {
    options.onResponse = [](int status) { metrics::ServiceResponseCounts().Count(status); };
  }
  if (!CommonConfig.WebConfigFile.empty()) {
    // Authentication first: it runs before routing, on every path.
    if (auto err = loadWebConfig(options, *mux)) {
      logger::Errorf("Loading web config failed: {}", err);
      SetUpErrorLogged = true;
      return err;
    }
  }
  // A scrape reads kernel files: it runs beside the I/O threads, never on
  // them. The middleware chain is quick and runs before, on the I/O thread,
  // so that a refusal never waits for a worker.
  std::vector<http::Step> steps;
  // Decided once, here: a step added through Use after this point is not run on the route if the
  // chain was empty until then. A false result from runChain means that the client already has its
  // answer, so the scrape must not start.
  if (!handlers.empty()) {
    steps.push_back([this](http::ResponseWriter& w, const http::Request& r, bool) {
      return runChain(w, r) ? http::StepOutcome::next : http::StepOutcome::answered;
    });
  }
  mux->HandleBlocking(
      metricsPath,
      [this](http::ResponseWriter& w, const http::Request& r) { prom::ServeMetrics(*promReg, w, r, serveOptions()); },
      std::move(steps));

  // Sockets passed by the service manager replace every configured address.
  std::vector<int> closedForOthers;
  auto [activated, activationErr] = http::TakeActivatedSockets(&closedForOthers);
  if (activationErr) return activationErr;
  if (!closedForOthers.empty()) {
    logger::Warnf("socket activation: LISTEN_PID names another process; closed its listening sockets (descriptors {})",
                  fmt::join(closedForOthers, ", "));
  }
  std::vector<std::string> addresses = CommonConfig.Listen;
  if (!activated.empty()) {
    addresses.clear();
    for (int fd : activated) addresses.push_back(http::ListeningAddress(fd));
  } else if (addresses.empty()) {
    addresses.push_back(fmt::format("{}:{}", CommonConfig.Address, CommonConfig.Port));
  }
  // Worked out before activated is moved away on the next line; afterwards its content could no
  // longer be relied on.
  const bool fromListenKey = activated.empty() && !CommonConfig.Listen.empty();
  options.listenSockets = std::move(activated);
  // Also read before a move: the options are handed to the server next.
  const char* scheme = options.tlsContext ? "https" : "http";
  server = std::make_unique<http::Server>(addresses, mux, std::move(options));
  if (fromListenKey) namePortsGot(addresses);
  std::string urls;
  for (const auto& address : addresses) {
    // Appends to a member, so running setup twice would list the addresses twice.
    listenAddress += (listenAddress.empty() ? "" : ", ") + address;
    urls += fmt::format("{}{}://{}", urls.empty() ? "" : " ", scheme, address);
  }
  text::PrintStdout(fmt::format("Listening and serving {} on [{}]\n", Name, urls));

  auto [landingPage, err] = NewLandingPage(LandingPageConfig{
      .CSS = "",
      .Name = Name,
      .Links = {LandingPageLinks{.Address = metricsPath, .Text = "Metrics"}},
      .Version = Version,
  });
  if (err) {
    logger::Errorf("Failed to create landing page: {}", err);
    return err;
  }
  mux->Handle("/", landingPage.Handler());
  mux->Handle("/favicon.ico", NewFavicon().Handler());

  logger::Infof("Server is running on {}", listenAddress);
  return {};
}

// A listen address with port 0 is bound at once, so that the lines that
// announce it name the port it got. When it cannot be bound, the text stays
// and serving fails on it as it would have.
void Server::namePortsGot(std::vector<std::string>& addresses) {
  // Looks at what follows the last colon, so "[::1]:0" works too. "00" counts as zero and an empty
  // port does not; without a colon, rfind's npos plus one wraps to 0 and the whole text is tested.
  auto portIsZero = [](std::string_view address) {
    std::string_view port = address.substr(address.rfind(':') + 1);
    return !port.empty() && port.find_first_not_of('0') == std::string_view::npos;
  };
  // Listen is called only if at least one port is zero. An error from it leaves the texts as they
  // are.
  if (std::ranges::none_of(addresses, portIsZero) || server->Listen()) return;
  std::vector<unsigned short> ports = server->Ports();
  // Pairs ports with addresses by position and stops at the shorter list.
  for (std::size_t i = 0; i < addresses.size() && i < ports.size(); ++i) {
    if (portIsZero(addresses[i])) {
      addresses[i] = addresses[i].substr(0, addresses[i].rfind(':') + 1) + std::to_string(ports[i]);
    }
  }
}

// Steps run in the order in which they are added, across calls as well.
void Server::Use(std::vector<HandlerFunc> steps) {
  for (auto& step : steps) handlers.push_back(std::move(step));
}

Request Server::createRequest(http::ResponseWriter& response, const http::Request& request) const {
  return NewRequest(request, response, handlers);
}

// Stops at the first step that sets Error. That step has answered the client, so on false the
// caller must write nothing more. An empty chain returns true.
bool Server::runChain(http::ResponseWriter& response, const http::Request& request) const {
  Request req = createRequest(response, request);
  for (const auto& step : *req.handlers) {
    step(req);
    if (req.Error) return false;
  }
  return true;
}

// Runs the chain and the scrape one after the other on the calling thread, whereas the mux route
// hands them over as separate parts.
void Server::ServeHTTP(http::ResponseWriter& response, const http::Request& request) const {
  if (runChain(response, request)) prom::ServeMetrics(*promReg, response, request, serveOptions());
}

prom::ServeOptions Server::serveOptions() const { return {.openMetrics = CommonConfig.OpenMetrics}; }

errors::Error Server::Run() {
  // Registered before ListenAndServe, since that call holds this thread while the server runs.
  server->OnStopSignal([this](int signo) { utils::HandleSignal(signo, [this] { Exit(); }); });
  logger::Infof("{} sucessfully setup. SetUp running.", Name);
  logger::Infof("Runing  {}", Name);
  errors::Error err = server->ListenAndServe();
  // A closed server is the normal end after Stop, so it is reported as success.
  if (http::IsServerClosed(err)) return {};
  logger::Errorf("ListenAndServe Error: {}\n", err);
  return err;
}

void Server::Exit() {
  // Repeated signals or calls fire the event a single time.
  std::call_once(callback, [this] { ExitSignal->Fire(); });
}

void Server::Stop() {
  logger::Infof("Stopping Server");
  logger::LogOutput("Shutting down server...");
  // The steady clock keeps the one-second limit unaffected by changes to the system time. Below,
  // an error at or after this moment is logged as a timeout, and an earlier one as a failure of
  // the shutdown itself.
  auto deadline = std::chrono::steady_clock::now() + kShutdownTimeout;
  errors::Error err = server->Shutdown(deadline);
  if (!err) {
    logger::Infof("Server gracefully stopped");
  } else if (std::chrono::steady_clock::now() >= deadline) {
    logger::Warnf("Server shutdown timed out");
  } else {
    logger::Errorf("Server Shutdown Error: {}", err);
  }
}

}  // namespace server
