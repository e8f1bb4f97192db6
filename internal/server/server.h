#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "internal/exporter/config.h"
#include "internal/server/event.h"
#include "internal/server/request.h"
#include "platform/errors/error.h"
#include "platform/http/http.h"
#include "platform/prom/prom.h"
#include "platform/prom/promhttp.h"

namespace server {

// The one service object of the process. Every field but Error is written
// during set-up only, before other threads exist, and only read afterwards.
class Server {
 public:
  std::string Name;
  std::string Version;
  exporter::Config CommonConfig;
  std::shared_ptr<prom::Registry> promReg;
  std::vector<HandlerFunc> handlers;
  std::shared_ptr<Event> ExitSignal;
  // The listener's failure; written by the listener thread before it calls
  // Exit, read by the main flow after the exit signal fired.
  errors::Error Error;
  // The set-up failure was logged where it happened, with all it needs
  // (a bad web configuration): SetUp and Run leave it at that.
  bool SetUpErrorLogged = false;
  std::once_flag callback;
  config::Settings ExporterConfig;
  std::unique_ptr<http::Server> server;

  errors::Error SetUp();
  errors::Error Run();
  void Exit();
  void Stop();
  void PrintVersion() const;

  // The metrics route on the calling thread: the middleware chain, then one
  // scrape. The HTTP server runs the two halves apart: the chain on its I/O
  // thread, so that a refusal never waits for a worker, the scrape on a worker.
  void ServeHTTP(http::ResponseWriter& response, const http::Request& request) const;
  // Set-up only.
  void Use(std::vector<HandlerFunc> steps);

 private:
  void parse();
  errors::Error loadConfig();
  // Reads web_config_file into the server's TLS, headers and authentication step.
  errors::Error loadWebConfig(http::ServerOptions& options, http::ServeMux& mux);
  errors::Error setupLog();
  errors::Error setupHttpServer();
  void namePortsGot(std::vector<std::string>& addresses);
  Request createRequest(http::ResponseWriter& response, const http::Request& request) const;
  // False when a step answered the request.
  bool runChain(http::ResponseWriter& response, const http::Request& request) const;
  prom::ServeOptions serveOptions() const;

  std::string listenAddress;
};

// The built-in defaults: 127.0.0.1:8080, /metrics, debug into /var/log/exporter.log.
const exporter::Config& defaultCommonConfig();

Server* NewServer(std::string name, std::string version, exporter::Config config,
                  std::shared_ptr<prom::Registry> promReg, std::shared_ptr<Event> exitSignal);

}  // namespace server
