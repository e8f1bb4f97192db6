#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/config.h"
#include "exporter.h"
#include "internal/exporter/config.h"
#include "internal/server/ratelimit_middlware.h"
#include "platform/flags/flags.h"
#include "platform/http/http.h"

#ifndef CELLWARDEN_VERSION
#define CELLWARDEN_VERSION ""
#endif

namespace {

// The option table in its fixed order: the parser's own options, then those
// of config, internal/exporter and internal/server.
void declareOptions(const char* argv0, int argc, char** argv) {
  flags::SetApplicationName(argv0 != nullptr ? argv0 : "cellwarden");
  flags::SetArguments(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  flags::Application& app = flags::CommandLine();
  config::RegisterOptions(app);
  exporter::RegisterOptions(app);
  server::RegisterRatelimitOptions(app);
}

}  // namespace

int main(int argc, char** argv) {
  // A client that goes away mid-response, or a closed standard output, must
  // not end the service.
  ::signal(SIGPIPE, SIG_IGN);
  // Large buffers (a big selection's bodies and sample tables, kept from
  // scrape to scrape) get mappings of their own, as glibc starts out: its
  // sliding threshold would move them into the heaps, where a buffer that
  // grows is copied and the old one stays resident, once per worker.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Idle clients must meet the connection cap, not the descriptor limit.
  http::RaiseDescriptorLimit();
  declareOptions(argc > 0 ? argv[0] : nullptr, argc, argv);

  errors::Error err = Run("cellwarden", CELLWARDEN_VERSION);
  int status = 0;
  if (err) {
    std::string text = err.message() + "\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    status = 1;
  }
  std::fflush(nullptr);
  // Threads may still be serving or stuck in a scrape: leave without
  // running destructors under their feet.
  std::_Exit(status);
}
