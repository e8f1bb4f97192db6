// Cost of the identity labels on a node at the kubelet's default pod limit:
// 110 pods of a sandbox and 2 containers each (the systemd driver with
// containerd), 440 cgroups. A scrape with every cgroup known, and the first
// scrape after all of them appear at once (every task bundle read and
// parsed). The state lies in a fresh temporary folder, removed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/metrics/identity/identity.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPods = 110;

// A task bundle's config about the size containerd writes for a pod with the
// runtime's default seccomp profile.
std::string BundleConfig(const std::string& annotations) {
  std::string syscalls;
  for (int i = 0; i < 400; ++i) syscalls += (i ? ",\"" : "\"") + std::string("syscall_name_") + std::to_string(i) + "\"";
  return R"({"ociVersion":"1.1.0","process":{"args":["/app"],"env":["PATH=/usr/bin"]},)"
         R"("linux":{"seccomp":{"defaultAction":"SCMP_ACT_ERRNO","syscalls":[{"names":[)" + syscalls +
         R"(],"action":"SCMP_ACT_ALLOW"}]}},"annotations":{)" + annotations + "}}";
}

std::string Id(int pod, int container) {
  char buffer[65];
  std::snprintf(buffer, sizeof buffer, "%056x%04x%04x", 0xabc, pod, container);
  return buffer;
}

class Node {
 public:
  Node() {
    std::string pattern = (fs::temp_directory_path() / "identity_bench.XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    paths_.containerd = root_ + "/containerd";
    paths_.pod_logs = root_ + "/pods";
    for (int pod = 0; pod < kPods; ++pod) {
      char uid[37];
      std::snprintf(uid, sizeof uid, "%08x-1b2c-4d5e-8f90-123456789abc", pod);
      std::string sliced = uid;
      for (char& c : sliced) {
        if (c == '-') c = '_';
      }
      const std::string name = "app-" + std::to_string(pod);
      fs::create_directories(paths_.pod_logs + "/shop_" + name + "_" + uid);
      const std::string slice = "/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod" + sliced + ".slice";
      cgroups_.push_back(slice);
      for (int c = 0; c < 3; ++c) {
        const std::string id = Id(pod, c);
        std::string annotations = R"("io.kubernetes.cri.sandbox-namespace":"shop","io.kubernetes.cri.sandbox-name":")" +
                                  name + "\",";
        annotations += c == 0 ? R"("io.kubernetes.cri.container-type":"sandbox")"
                              : R"("io.kubernetes.cri.container-type":"container","io.kubernetes.cri.container-name":"c)" +
                                    std::to_string(c) + R"(","io.kubernetes.cri.image-name":"registry.example/app:1")";
        fs::create_directories(paths_.containerd + "/" + id);
        std::ofstream(paths_.containerd + "/" + id + "/config.json") << BundleConfig(annotations);
        cgroups_.push_back(slice + "/cri-containerd-" + id + ".scope");
      }
    }
  }
  ~Node() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const identity::StatePaths& paths() const { return paths_; }
  const std::vector<std::string>& cgroups() const { return cgroups_; }

 private:
  std::string root_;
  identity::StatePaths paths_;
  std::vector<std::string> cgroups_;
};

const Node& TheNode() {
  static const Node node;
  return node;
}

std::size_t Scrape(identity::Cache& cache, identity::Cache::Clock::time_point now) {
  std::size_t bytes = 0;
  for (const std::string& path : TheNode().cgroups()) {
    auto lookup = cache.Find(path, now);
    bytes += lookup.labels->pod.size();
  }
  cache.Sweep(now);
  return bytes;
}

void BM_KnownCgroups(benchmark::State& state) {
  identity::Cache cache(TheNode().paths());
  auto now = identity::Cache::Clock::now();
  Scrape(cache, now);
  for (auto _ : state) {
    now += std::chrono::seconds(15);
    benchmark::DoNotOptimize(Scrape(cache, now));
  }
  state.counters["cgroups"] = static_cast<double>(TheNode().cgroups().size());
}
BENCHMARK(BM_KnownCgroups)->Unit(benchmark::kMicrosecond);

void BM_FirstScrapeAfter110Pods(benchmark::State& state) {
  for (auto _ : state) {
    identity::Cache cache(TheNode().paths());
    benchmark::DoNotOptimize(Scrape(cache, identity::Cache::Clock::now()));
  }
}
BENCHMARK(BM_FirstScrapeAfter110Pods)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
