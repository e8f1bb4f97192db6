/*
 * Runs the server on a background thread while the caller waits for the exit event, then stops it
 * and returns the error stored in it.
 */
#include "exporter.h"

#include <thread>

#include "internal/server/server.h"
#include "pkg/logger/logger.h"

errors::Error Run(const std::string& name, std::string version) {
  logger::InitDefaultLog();
  if (version.empty()) version = "1.0.0";
  auto promReg = std::make_shared<prom::Registry>();
  auto exitSignal = std::make_shared<server::Event>();
  server::Server* s = server::NewServer(name, version, server::defaultCommonConfig(), promReg, exitSignal);
  s->PrintVersion();

  // A failed setup returns before the thread starts, so Stop is not called; SetUpErrorLogged
  // avoids a second log entry.
  if (auto err = s->SetUp()) {
    if (!s->SetUpErrorLogged) logger::Errorf("SetUp error: {}", err);
    return err;
  }
  // Detached: after a stop that timed out, serving may never return, and the
  // process must still exit.
  std::thread([s] {
    if (auto err = s->Run()) {
      logger::Errorf("Run error: {}", err);
      s->Error = err;
    }
    // Follows the store to Error, and is reached after a failed run too.
    s->Exit();
  }).detach();

  exitSignal->Wait();
  s->Stop();
  logger::Infof("Exit exporter server completed");
  return s->Error;
}
