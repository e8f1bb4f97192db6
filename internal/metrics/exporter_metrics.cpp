/*
 * Emits the service's figures about itself as Prometheus samples. The constructors build the
 * families once, and each Collect call only pairs them with current values: ScrapeFamilies takes
 * these from the report passed in, while ExporterCollector reads the response counts through a
 * reference it keeps. Label values go by position, so their order must match the label names given
 * to family.
 */
#include "internal/metrics/exporter_metrics.h"

#include <charconv>
#include <span>
#include <string_view>


namespace metrics {
namespace {

std::shared_ptr<baseMetrics> family(std::string name, std::string help, std::vector<std::string> labels,
                                    prom::ValueType type = prom::ValueType::Gauge) {
  // labels goes to both calls, so unlike name and help it must not be moved.
  return NewMetrics(prom::NewDesc(std::move(name), std::move(help), labels), labels, type);
}

constexpr std::span<const std::string_view> kNoLabels;

}  // namespace

ScrapeFamilies::ScrapeFamilies()
    : duration_(family("cellwarden_scrape_collector_duration_seconds",
                       "Seconds this scrape spent on each part of reading the cgroups.", {"collector"})),
      success_(family("cellwarden_scrape_collector_success",
                      "1 when this part of the scrape read every file it had to, 0 when one failed.", {"collector"})),
      selected_(family("cellwarden_cgroups_selected", "Cgroups that this scrape's selection matched.", {})),
      dropped_(family("cellwarden_cgroups_dropped",
                      "Cgroups that this scrape's selection matched but left out by cgroups.limit.", {})) {}

void ScrapeFamilies::Collect(const prom::MetricSink& sink, const ScrapeReport& report) const {
  for (std::size_t i = 0; i < kMaxScrapeParts; ++i) {
    // A part that did not run gets no sample at all, rather than a zero time and a false success.
    if (!report.ran[i]) continue;
    std::string_view name = ScrapePartName(i, report.unified);
    duration_->collect(sink, {name}, static_cast<double>(report.nanoseconds[i]) / 1e9);
    success_->collect(sink, {name}, report.failed[i] ? 0 : 1);
  }
  // Without a selection both counts are absent, so a selected count of 0 means a selection that
  // matched nothing.
  if (report.selection) {
    selected_->collect(sink, kNoLabels, static_cast<double>(report.selected));
    dropped_->collect(sink, kNoLabels, static_cast<double>(report.dropped));
  }
}

// responses is kept by reference and must outlive the collector.
ExporterCollector::ExporterCollector(std::string version, std::string revision, const ResponseCounts& responses)
    : version_(std::move(version)),
      revision_(std::move(revision)),
      responses_(responses),
      buildInfo_(family("cellwarden_build_info", "Version and source revision of the running binary; always 1.",
                        {"version", "revision"})),
      requests_(family("cellwarden_http_requests_total", "HTTP responses sent since the start, by status code.",
                       {"code"}, prom::ValueType::Counter)) {}

void ExporterCollector::Collect(const prom::MetricSink& sink) {
  buildInfo_->collect(sink, {version_, revision_}, 1);

  // 200 is always there, so that the family exists from the first scrape,
  // whose own answer is counted only once it is sent.
  bool saw200 = false;
  responses_.ForEachCounted([&](int code, std::uint64_t count) {
    saw200 = saw200 || code == 200;
    // Room for exactly three digits and no terminator: the codes that ForEachCounted passes must
    // have three.
    char text[3];
    std::to_chars(text, text + sizeof text, code);
    requests_->collect(sink, {std::string_view(text, sizeof text)}, static_cast<double>(count));
  });
  // Only when 200 was not counted, as a second sample would repeat the same series.
  if (!saw200) requests_->collect(sink, {"200"}, 0);
}

}  // namespace metrics
