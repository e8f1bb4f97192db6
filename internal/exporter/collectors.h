#pragma once

// What the collectors in globalRegistry bring to the configuration, and
// what they take from it. A library whose collector needs the configuration
// registers, while the process initialises (as it registers the collector),
// the extra_metrics words it knows and a set-up step; the configuration
// checks its words against them, and the server runs the steps once it is
// set up. The configuration's types stay here, so that the collectors
// depend on the configuration and never the reverse.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/exporter/config.h"

namespace exporter {

// What a collector is set up from, once, before the first scrape.
struct CollectorSetUp {
  const Config& config;
  std::string version;
  std::string revision;
  // Takes a line for the log at warn level.
  std::function<void(const std::string&)> warn;
  // Takes descriptors off the connection cap for files a collector keeps
  // open beyond the reserve below it; may hold no function.
  std::function<void(std::size_t)> holdDescriptors;
};

// The source revision the binary was built from, or "unknown".
std::string BuildRevision();

// Adds words that extra_metrics may hold, in the order the configuration's
// error lists them. Initialisation only.
void RegisterExtraMetricsWords(std::span<const std::string_view> words);
// Whether word is a registered extra_metrics word.
bool IsExtraMetricsWord(std::string_view word);
// Why word is no extra_metrics word, or empty.
std::string ExtraMetricsWordError(std::string_view word);

// Adds a step that SetUpCollectors runs, in the order they were added.
// Initialisation only.
void RegisterCollectorSetUp(std::function<void(const CollectorSetUp&)> step);
// Runs every registered step once. Set-up only: after the configuration is
// decoded and the log is in place, before the first scrape.
void SetUpCollectors(const CollectorSetUp& setUp);

}  // namespace exporter
