#include "internal/metrics/cgroup_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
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

TEST(CgroupFile, KeptDescriptorsAreBoundedAndEndWithTheirThread) {
  std::string path = liveCPUFile();
  if (path.empty()) GTEST_SKIP() << "no cgroup CPU file on this machine";
  constexpr int kThreads = 3 * metrics::CgroupFile::kKeptLimit;
  int before = descriptorsOn(path);  // this thread's own, kept by an earlier test
  std::latch read(kThreads), counted(1);
  std::vector<std::thread> threads;
  std::vector<std::string> texts(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      texts[i] = readAll(path);
      read.count_down();
      counted.wait();
    });
  }
  read.wait();
  int held = descriptorsOn(path);
  counted.count_down();
  for (auto& t : threads) t.join();
  EXPECT_GT(held, before);
  EXPECT_LE(held, metrics::CgroupFile::kKeptLimit);
  EXPECT_EQ(descriptorsOn(path), before);
  for (const auto& text : texts) EXPECT_EQ(text.back(), '\n');
}

TEST(CgroupFile, KeptLimitIsASixteenthOfTheDescriptorLimit) {
  struct Case {
    std::size_t descriptors;
    int kept;
  } cases[] = {{0, 16}, {256, 16}, {1024, 64}, {65536, 4096}, {1 << 20, 65536}, {std::size_t{1} << 40, 1 << 20}};
  for (const auto& c : cases) EXPECT_EQ(metrics::CgroupFile::KeptLimitFor(c.descriptors), c.kept) << c.descriptors;
}

// A kept file that no scrape opens for 32 scrapes (its cgroup removed, say)
// gives its descriptor back; one read every scrape stays kept.
TEST(CgroupFile, FilesUnreadForThirtyTwoScrapesAreClosed) {
  std::string path = liveCPUFile();
  if (path.empty()) GTEST_SKIP() << "no cgroup CPU file on this machine";
  int before = descriptorsOn(path);  // other threads' own
  std::thread([&] {
    readAll(path);
    EXPECT_EQ(descriptorsOn(path), before + 1);
    for (int i = 0; i < 40; ++i) {
      metrics::CgroupFile::ForgetKeptAfterMountChange();
      readAll(path);
    }
    EXPECT_EQ(descriptorsOn(path), before + 1);
    for (int i = 0; i < 64; ++i) metrics::CgroupFile::ForgetKeptAfterMountChange();
    EXPECT_EQ(descriptorsOn(path), before);
  }).join();
}

}  // namespace
