/*
 * Keeps two process-wide lists, the registered extra_metrics words and the set-up steps, behind
 * accessor functions. Registration appends to them during initialisation; the configuration
 * decoder then looks words up, and SetUpCollectors walks the steps in order. Nothing here locks,
 * so registration must be over before other threads read.
 */
#include "internal/exporter/collectors.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <vector>

#ifndef CELLWARDEN_REVISION
#define CELLWARDEN_REVISION ""
#endif

namespace exporter {
namespace {

// Built on first use: the collectors register from their own initialisers,
// whose order against this file's is not fixed.
std::vector<std::string_view>& extraMetricsWords() {
  // Never freed, so the list stays usable while other static objects are destroyed.
  static auto* words = new std::vector<std::string_view>();
  return *words;
}

std::vector<std::function<void(const CollectorSetUp&)>>& setUpSteps() {
  static auto* steps = new std::vector<std::function<void(const CollectorSetUp&)>>();
  return *steps;
}

}  // namespace

std::string BuildRevision() {
  std::string revision = CELLWARDEN_REVISION;
  return revision.empty() ? "unknown" : revision;
}

void RegisterExtraMetricsWords(std::span<const std::string_view> words) {
  extraMetricsWords().insert(extraMetricsWords().end(), words.begin(), words.end());
}

bool IsExtraMetricsWord(std::string_view word) {
  const auto& words = extraMetricsWords();
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::string ExtraMetricsWordError(std::string_view word) {
  if (IsExtraMetricsWord(word)) return {};
  // Repeated words show up twice here, since registration does not remove duplicates.
  return fmt::format("extra_metrics: unknown group \"{}\" (known: {})", word, fmt::join(extraMetricsWords(), ", "));
}

void RegisterCollectorSetUp(std::function<void(const CollectorSetUp&)> step) {
  setUpSteps().push_back(std::move(step));
}

void SetUpCollectors(const CollectorSetUp& setUp) {
  for (const auto& step : setUpSteps()) step(setUp);
}

}  // namespace exporter
