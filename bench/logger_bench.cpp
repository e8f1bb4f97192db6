// Cost of one log line: enabled and written into the rotating file, and
// disabled by the level. Run from any directory; the log goes to a fresh
// temporary folder that is removed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "pkg/logger/filerotator.h"
#include "pkg/logger/logger.h"

namespace {

class LogFolder {
 public:
  LogFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "logger_bench.XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~LogFolder() {
    logger::ResetForTest();
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string log() const { return path_ + "/bench.log"; }

 private:
  std::string path_;
};

// The service's defaults: 10MB files, so rotations are part of the cost.
void startFileLog(const LogFolder& folder, const char* level) {
  logger::Init(logger::NewFileRotator(folder.log(), 10'000'000, std::chrono::hours(24)), level);
}

void BM_FormattedLineToFile(benchmark::State& state) {
  LogFolder folder;
  startFileLog(folder, "info");
  std::int64_t i = 0;
  for (auto _ : state) logger::Infof("scrape {} served in {} with status {}", ++i, "1.25ms", 200);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormattedLineToFile);

void BM_PlainLineToFile(benchmark::State& state) {
  LogFolder folder;
  startFileLog(folder, "info");
  errors::Error err("open /sys/fs/cgroup/memory/memory.usage_in_bytes: no such file or directory");
  for (auto _ : state) logger::Error("Failed to read memory usage: ", err);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainLineToFile);

void BM_DisabledLine(benchmark::State& state) {
  LogFolder folder;
  startFileLog(folder, "info");
  std::int64_t i = 0;
  for (auto _ : state) {
    logger::Debugf("scrape {} served in {} with status {}", ++i, "1.25ms", 200);
    benchmark::DoNotOptimize(i);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DisabledLine);

// Eight threads into one file: the mutex serialises them.
void BM_FormattedLineToFileThreaded(benchmark::State& state) {
  static LogFolder* folder;
  if (state.thread_index() == 0) {
    folder = new LogFolder;
    startFileLog(*folder, "info");
  }
  std::int64_t i = 0;
  for (auto _ : state) logger::Infof("scrape {} served in {} with status {}", ++i, "1.25ms", 200);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) delete folder;
}
BENCHMARK(BM_FormattedLineToFileThreaded)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
