#include "internal/metrics/cgroup_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
  metrics::CgroupFile file(path);
  EXPECT_TRUE(file.Opened()) << path;
  std::string text;
  char buf[256];  // smaller than some files: reads go on from where the last ended
  for (ssize_t n; (n = file.Read(buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

// The root cgroup's CPU time on this machine, whichever layout it has: a
// file the kernel writes afresh for every read. Empty when there is none.
std::string liveCPUFile() {
  for (const char* path : {"/sys/fs/cgroup/cpuacct/cpuacct.usage", "/sys/fs/cgroup/cpu.stat"}) {
    struct statfs st {};
    if (::statfs(path, &st) == 0) return path;
  }
  return "";
}

int descriptorsOn(const std::string& path) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == path) count++;
  }
  return count;
}

TEST(CgroupFile, KernelFileReadsAfreshEveryTime) {
  std::string path = liveCPUFile();
  if (path.empty()) GTEST_SKIP() << "no cgroup CPU file on this machine";
  std::string first = readAll(path);
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(first.back(), '\n');
  // Whole again, and newer once this thread has spent CPU time.
  std::string later = first;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       later == first && std::chrono::steady_clock::now() < until;) {
    later = readAll(path);
    ASSERT_EQ(later.back(), '\n') << later;
  }
  EXPECT_NE(later, first);
}

TEST(CgroupFile, OtherFilesAreOpenedByName) {
  char pattern[] = "/tmp/cgroup-file-XXXXXX";
  std::string dir = ::mkdtemp(pattern);
  std::string path = dir + "/value";
  std::ofstream(path) << "1\n";
  EXPECT_EQ(readAll(path), "1\n");
  std::ofstream(dir + "/next") << "22\n";
  fs::rename(dir + "/next", path);
  EXPECT_EQ(readAll(path), "22\n");
  fs::remove(path);
  metrics::CgroupFile gone(path);
  EXPECT_FALSE(gone.Opened());
  EXPECT_EQ(gone.OpenError(), ENOENT);
  fs::remove_all(dir);
}

// Scrapes on many threads at once, sweeps among them, share one kept
// descriptor, each read whole: a reader never restarts the text under
// another, nor finds it closed under it.
TEST(CgroupFile, ThreadsShareOneKeptDescriptorAndReadWholeTexts) {
  std::string path = liveCPUFile();
  if (path.empty()) GTEST_SKIP() << "no cgroup CPU file on this machine";
  readAll(path);
  const int kept = descriptorsOn(path);
  ASSERT_EQ(kept, 1);
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::vector<std::string> texts(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int j = 0; j < 200; ++j) {
        metrics::CgroupFile::StartScrape();
        std::string text = readAll(path);
        if (text.empty() || text.back() != '\n') texts[i] = text;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& text : texts) EXPECT_EQ(text, "");
  EXPECT_EQ(descriptorsOn(path), kept);
}

TEST(CgroupFile, KeptLimitIsASixteenthOrWhatTheSelectionReads) {
  struct Case {
    std::size_t descriptors;
    std::size_t wanted;
    int kept;
  } cases[] = {{0, 0, 16},          {256, 0, 16},           {1024, 0, 64},    {65536, 0, 4096},
               {1 << 20, 0, 65536}, {std::size_t{1} << 40, 0, 1 << 20},
               // 1,000 v1 cgroups under the test host's limit, then every group on, then a service's limit.
               {20000, 3016, 3016}, {20000, 12016, 10000}, {524288, 12016, 32768}};
  for (const auto& c : cases) {
    EXPECT_EQ(metrics::CgroupFile::KeptLimitFor(c.descriptors, c.wanted), c.kept) << c.descriptors << " " << c.wanted;
  }
  EXPECT_EQ(metrics::CgroupFile::FilesWanted(1000, 3), 3016u);
  EXPECT_EQ(metrics::CgroupFile::FilesWanted(1000, 12), 12016u);
}

// A kept file that no scrape opens (its cgroup removed, say) gives its
// descriptor back within kUnreadFor + kSweepEvery scrapes of any thread;
// one read every scrape stays kept.
TEST(CgroupFile, FilesUnreadForThirtyTwoScrapesAreClosed) {
  std::string path = liveCPUFile();
  if (path.empty()) GTEST_SKIP() << "no cgroup CPU file on this machine";
  readAll(path);
  ASSERT_EQ(descriptorsOn(path), 1);
  for (int i = 0; i < 64; ++i) {
    metrics::CgroupFile::StartScrape();
    std::thread([&] { readAll(path); }).join();
  }
  EXPECT_EQ(descriptorsOn(path), 1);
  std::thread([] {
    for (std::uint64_t i = 0; i < metrics::CgroupFile::kUnreadFor + metrics::CgroupFile::kSweepEvery; ++i) {
      metrics::CgroupFile::StartScrape();
    }
  }).join();
  EXPECT_EQ(descriptorsOn(path), 0);
}

// A v1 cgroup of our own, removed even when the test fails.
class LiveCgroup {
 public:
  LiveCgroup() {
    const fs::path hierarchy = "/sys/fs/cgroup/cpuacct";
    if (!fs::is_directory(hierarchy)) return;
    path_ = hierarchy / ("live-files-test-" + std::to_string(::getpid()));
    if (::mkdir(path_.c_str(), 0755) != 0) path_.clear();
  }
  ~LiveCgroup() { Remove(); }
  bool Made() const { return !path_.empty(); }
  std::string File() const { return (path_ / "cpuacct.usage").string(); }
  void Remove() {
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  bool Recreate() { return ::mkdir(path_.c_str(), 0755) == 0; }

 private:
  fs::path path_;
};

// A read on a kept descriptor of a removed cgroup fails with ENODEV: the
// descriptor goes at once, and a cgroup made again under the name (a
// service restarted) is read in the same scrape.
TEST(CgroupFile, RemovedCgroupsDescriptorGoesAtOnce) {
  LiveCgroup cgroup;
  if (!cgroup.Made()) GTEST_SKIP() << "cannot make a v1 cpuacct cgroup here";
  const std::string path = cgroup.File();
  EXPECT_EQ(readAll(path), "0\n");
  ASSERT_EQ(descriptorsOn(path), 1);
  cgroup.Remove();
  {
    metrics::CgroupFile file(path);
    char buf[64];
    EXPECT_EQ(file.Read(buf, sizeof buf), -1);
    EXPECT_EQ(file.ReadError(), ENOENT);
  }
  EXPECT_EQ(descriptorsOn(path + " (deleted)") + descriptorsOn(path), 0);
  ASSERT_TRUE(cgroup.Recreate());
  readAll(path);
  cgroup.Remove();
  ASSERT_TRUE(cgroup.Recreate());
  EXPECT_EQ(readAll(path), "0\n");
}

}  // namespace
