/*
 * Checks the rendered text of the service's own figures, byte for byte. Each test fills a
 * ScrapeReport or a ResponseCounts; scrape then registers both collectors in a new registry,
 * gathers once and renders the result. The text is compared whole, so an extra, missing or
 * misplaced line fails the test. The expected text is put together from the constants below, in
 * the order in which the families are rendered.
 */
#include "internal/metrics/exporter_metrics.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/metrics/families.h"
#include "internal/metrics/scrape_report.h"
#include "platform/prom/exposition.h"

namespace metrics {
namespace {

// Labels are rendered sorted by name, so revision comes before version although the family
// declares them the other way round.
constexpr std::string_view kBuildInfo =
    "# HELP cellwarden_build_info Version and source revision of the running binary; always 1.\n"
    "# TYPE cellwarden_build_info gauge\n"
    "cellwarden_build_info{revision=\"0123abc\",version=\"2.1.0\"} 1\n";
constexpr std::string_view kDurationHead =
    "# HELP cellwarden_scrape_collector_duration_seconds Seconds this scrape spent on each part of reading the "
    "cgroups.\n"
    "# TYPE cellwarden_scrape_collector_duration_seconds gauge\n";
constexpr std::string_view kSuccessHead =
    "# HELP cellwarden_scrape_collector_success 1 when this part of the scrape read every file it had to, 0 when "
    "one failed.\n"
    "# TYPE cellwarden_scrape_collector_success gauge\n";
// One constant for both families, as a selection makes them appear together; sorted by name,
// dropped comes first.
constexpr std::string_view kSelection =
    "# HELP cellwarden_cgroups_dropped Cgroups that this scrape's selection matched but left out by "
    "cgroups.limit.\n"
    "# TYPE cellwarden_cgroups_dropped gauge\n"
    "cellwarden_cgroups_dropped 2\n"
    "# HELP cellwarden_cgroups_selected Cgroups that this scrape's selection matched.\n"
    "# TYPE cellwarden_cgroups_selected gauge\n"
    "cellwarden_cgroups_selected 1002\n";
constexpr std::string_view kRequestsHead =
    "# HELP cellwarden_http_requests_total HTTP responses sent since the start, by status code.\n"
    "# TYPE cellwarden_http_requests_total counter\n";

// The part whose v1 collector label is name.
std::size_t part(std::string_view name) {
  // walk is no group, so a search of Groups would not find it; it has an index of its own.
  if (name == "walk") return kWalkPart;
  const auto groups = Groups();
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // The v1 label is the key for unified reports too: "blkio" gives index 2, which a unified
    // report then renders as "io".
    if (groups[i].v1Part == name) return i;
  }
  // ADD_FAILURE marks the test as failed but does not stop it, so an index within range must still
  // be returned.
  ADD_FAILURE() << "no part " << name;
  return 0;
}

// Marks the parts as run, with times that double in the order given, so that a mixed-up part
// shows: cpu, memory and blkio get 250000, 500000 and 1000000 ns, rendered as 0.00025, 0.0005 and
// 0.001. A name in failed is not marked as run by that alone, so it must be in parts as well.
ScrapeReport ran(std::initializer_list<std::string_view> parts, std::initializer_list<std::string_view> failed = {}) {
  ScrapeReport report;
  std::uint64_t nanoseconds = 250'000;
  for (std::string_view name : parts) {
    report.ran[part(name)] = true;
    report.nanoseconds[part(name)] = nanoseconds;
    nanoseconds *= 2;
  }
  for (std::string_view name : failed) report.failed[part(name)] = true;
  return report;
}

// The cgroup collector's own figures emit from its report of the scrape.
class ReportCollector : public prom::Collector {
 public:
  // Keeps a reference, so the report must outlive the gathering.
  explicit ReportCollector(const ScrapeReport& report) : report_(report) {}
  void Collect(const prom::MetricSink& sink) override { families_.Collect(sink, report_); }

 private:
  const ScrapeReport& report_;
  ScrapeFamilies families_;
};

std::string scrape(const ResponseCounts& responses, const ScrapeReport& report) {
  prom::Registry registry;
  // Register returns an error that is true on failure, hence EXPECT_FALSE.
  EXPECT_FALSE(registry.Register(std::make_shared<ExporterCollector>("2.1.0", "0123abc", responses)));
  EXPECT_FALSE(registry.Register(std::make_shared<ReportCollector>(report)));
  prom::GatherResult gathered = registry.Gather();
  EXPECT_FALSE(gathered.err) << gathered.err.message();
  std::string text;
  prom::AppendText(text, gathered.families);
  return text;
}

TEST(ExporterCollector, FamiliesFromTheReport) {
  ResponseCounts fresh;
  // The parts are not in label order; pressure, the fifth, gets 250000 * 16 = 4000000 ns, or 0.004
  // s.
  ScrapeReport unifiedSelection = ran({"cpu", "memory", "blkio", "walk", "pressure"}, {"memory"});
  unifiedSelection.unified = true;
  unifiedSelection.selection = true;
  unifiedSelection.selected = 1002;
  unifiedSelection.dropped = 2;
  struct Case {
    const char* name;
    ScrapeReport report;
    std::string durations;
    std::string successes;
    std::string selection;
  } cases[] = {
      {"v1 root, block I/O unreadable", ran({"cpu", "memory", "blkio"}, {"blkio"}),
       "cellwarden_scrape_collector_duration_seconds{collector=\"blkio\"} 0.001\n"
       "cellwarden_scrape_collector_duration_seconds{collector=\"cpu\"} 0.00025\n"
       "cellwarden_scrape_collector_duration_seconds{collector=\"memory\"} 0.0005\n",
       "cellwarden_scrape_collector_success{collector=\"blkio\"} 0\n"
       "cellwarden_scrape_collector_success{collector=\"cpu\"} 1\n"
       "cellwarden_scrape_collector_success{collector=\"memory\"} 1\n",
       ""},
      {"unified selection with a group, memory unreadable", unifiedSelection,
       "cellwarden_scrape_collector_duration_seconds{collector=\"cpu\"} 0.00025\n"
       "cellwarden_scrape_collector_duration_seconds{collector=\"io\"} 0.001\n"
       "cellwarden_scrape_collector_duration_seconds{collector=\"memory\"} 0.0005\n"
       "cellwarden_scrape_collector_duration_seconds{collector=\"pressure\"} 0.004\n"
       "cellwarden_scrape_collector_duration_seconds{collector=\"walk\"} 0.002\n",
       "cellwarden_scrape_collector_success{collector=\"cpu\"} 1\n"
       "cellwarden_scrape_collector_success{collector=\"io\"} 1\n"
       "cellwarden_scrape_collector_success{collector=\"memory\"} 0\n"
       "cellwarden_scrape_collector_success{collector=\"pressure\"} 1\n"
       "cellwarden_scrape_collector_success{collector=\"walk\"} 1\n",
       std::string(kSelection)},
      // A scrape that filled nothing.
      {"empty report", ScrapeReport{}, "", "", ""},
  };
  for (const auto& c : cases) {
    // Families in the byte order of their names.
    std::string want = std::string(kBuildInfo) + c.selection + std::string(kRequestsHead) +
                       "cellwarden_http_requests_total{code=\"200\"} 0\n";
    // Durations and successes are emitted for the same parts, so an empty durations string means
    // that both families are absent, heads included.
    if (!c.durations.empty()) want += std::string(kDurationHead) + c.durations + std::string(kSuccessHead) + c.successes;
    EXPECT_EQ(scrape(fresh, c.report), want) << c.name;
  }
}

// Every status counts under its own code; 200 is there before any answer;
// numbers that are no HTTP status are not counted.
TEST(ExporterCollector, ResponsesByCode) {
  ResponseCounts responses;
  // 404 comes twice and must give 2; 100 and 599 are the outermost codes counted, while 99, 600
  // and -1 must leave no line. As 200 is counted here, its zero sample must not appear as well.
  for (int status : {404, 200, 404, 400, 503, 99, 600, -1, 100, 599, 429}) responses.Count(status);
  EXPECT_EQ(scrape(responses, ScrapeReport{}), std::string(kBuildInfo) + std::string(kRequestsHead) +
                                                   "cellwarden_http_requests_total{code=\"100\"} 1\n"
                                                   "cellwarden_http_requests_total{code=\"200\"} 1\n"
                                                   "cellwarden_http_requests_total{code=\"400\"} 1\n"
                                                   "cellwarden_http_requests_total{code=\"404\"} 2\n"
                                                   "cellwarden_http_requests_total{code=\"429\"} 1\n"
                                                   "cellwarden_http_requests_total{code=\"503\"} 1\n"
                                                   "cellwarden_http_requests_total{code=\"599\"} 1\n");
}

}  // namespace
}  // namespace metrics
