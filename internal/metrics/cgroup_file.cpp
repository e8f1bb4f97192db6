#include "internal/metrics/cgroup_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace metrics {
namespace {

std::atomic<int> keptDescriptors{0};
int keptLimit = CgroupFile::kKeptLimit;

bool takeKeptSlot() {
  if (keptDescriptors.fetch_add(1, std::memory_order_relaxed) < keptLimit) return true;
  keptDescriptors.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void giveBackKeptSlot() { keptDescriptors.fetch_sub(1, std::memory_order_relaxed); }

void closeKept(int fd) {
  ::close(fd);
  giveBackKeptSlot();
}

int openReadOnly(const char* path, int at = AT_FDCWD) {
  int fd;
  do {
    fd = ::openat(at, path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool onCgroupFileSystem(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && (fs.f_type == CGROUP_SUPER_MAGIC || fs.f_type == CGROUP2_SUPER_MAGIC);
}

}  // namespace

namespace detail {

// One thread's files, or one KeptFileSet's. A kept descriptor's reads from
// offset 0 each make the kernel write the file afresh; shared between
// threads at once, one thread's read could restart the text under
// another's second read.
//
// Files are found by a hash of their path. A kept one also holds its path,
// so that a colliding name never reads another file; one opened afresh
// each time holds only the hash (a collision only costs a file its slot),
// as a selection of thousands of cgroups names far more such files than a
// thread keeps.
class KeptFiles {
 public:
  KeptFiles() = default;
  KeptFiles(const KeptFiles&) = delete;
  KeptFiles& operator=(const KeptFiles&) = delete;
  ~KeptFiles() {
    forget();
    if (mounts_ >= 0) closeKept(mounts_);
  }

  static std::uint64_t KeyOf(std::string_view path) { return std::hash<std::string_view>()(path); }

  // The kept descriptor for path; -1 when it is opened afresh each time,
  // or has not been opened yet (known false).
  int find(std::string_view path, std::uint64_t key, bool& known) {
    known = true;
    if (auto it = kept_.find(key); it != kept_.end()) {
      if (it->second.path != path) return -1;
      it->second.seen = scrape_;
      return it->second.fd;
    }
    auto it = passed_.find(key);
    known = it != passed_.end();
    if (known) it->second = scrape_;
    return -1;
  }

  // Keeps fd for path when it is on a cgroup file system and a slot is
  // free; either way, path is not looked at again until the mounts change
  // or it goes unread for a while.
  bool keep(std::string_view path, std::uint64_t key, int fd) {
    bool kept = onCgroupFileSystem(fd) && watchMounts() && takeKeptSlot();
    if (kept) {
      kept_.emplace(key, Kept{fd, scrape_, std::string(path)});
    } else {
      passed_.emplace(key, scrape_);
    }
    return kept;
  }

  void drop(std::string_view path) {
    auto it = kept_.find(KeyOf(path));
    if (it == kept_.end() || it->second.path != path) return;
    closeKept(it->second.fd);
    kept_.erase(it);
  }

  void startScrape() {
    ++scrape_;
    if (scrape_ % kSweepEvery == 0) sweep();
    if (mounts_ < 0) return;
    // The mount table reports a change as an error or priority event, once
    // to each open description of it; any other answer also starts afresh.
    pollfd changed{mounts_, POLLPRI, 0};
    if (::poll(&changed, 1, 0) != 0) forget();
  }

 private:
  static constexpr std::uint64_t kSweepEvery = 32;

  struct Kept {
    int fd;
    std::uint64_t seen;  // the last scrape that opened it
    std::string path;
  };

  void sweep() {
    std::erase_if(kept_, [this](const auto& entry) {
      if (scrape_ - entry.second.seen < kSweepEvery) return false;
      closeKept(entry.second.fd);
      return true;
    });
    std::erase_if(passed_, [this](const auto& entry) { return scrape_ - entry.second >= kSweepEvery; });
  }

  void forget() {
    for (const auto& [key, f] : kept_) closeKept(f.fd);
    kept_.clear();
    passed_.clear();
  }

  bool watchMounts() {
    if (mounts_ >= 0) return true;
    if (!takeKeptSlot()) return false;
    mounts_ = openReadOnly("/proc/self/mountinfo");
    if (mounts_ >= 0) return true;
    giveBackKeptSlot();
    return false;
  }

  std::unordered_map<std::uint64_t, Kept> kept_;
  std::unordered_map<std::uint64_t, std::uint64_t> passed_;  // the last scrape that opened each
  std::uint64_t scrape_ = 0;
  int mounts_ = -1;
};

}  // namespace detail

namespace {

// The set a KeptFileSet::Use on this thread put in place, if any.
thread_local detail::KeptFiles* currentSet = nullptr;

detail::KeptFiles& threadFiles() {
  if (currentSet != nullptr) return *currentSet;
  thread_local detail::KeptFiles files;
  return files;
}

}  // namespace

CgroupFile::CgroupFile(const std::string& path) : CgroupFile(path, AT_FDCWD, 0) {}

CgroupFile::CgroupFile(const std::string& path, int at, std::size_t relative) : path_(path) {
  detail::KeptFiles& files = threadFiles();
  const std::uint64_t key = detail::KeptFiles::KeyOf(path);
  bool known = false;
  fd_ = files.find(path, key, known);
  if (fd_ >= 0) {
    kept_ = true;
    return;
  }
  fd_ = openReadOnly(path.c_str() + relative, at);
  if (fd_ < 0) {
    openError_ = errno;
    return;
  }
  if (!known) kept_ = files.keep(path, key, fd_);
}

CgroupFile::~CgroupFile() {
  if (fd_ < 0) return;
  if (!kept_) {
    ::close(fd_);
  } else if (failed_) {
    // Opened afresh next time: the name may work where this descriptor no longer does.
    threadFiles().drop(path_);
  }
}

ssize_t CgroupFile::Read(char* buf, std::size_t size) {
  ssize_t n;
  do {
    n = kept_ ? ::pread(fd_, buf, size, offset_) : ::read(fd_, buf, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    failed_ = true;
    readError_ = errno;
  } else {
    offset_ += n;
  }
  return n;
}

void CgroupFile::ForgetKeptAfterMountChange() { threadFiles().startScrape(); }

KeptFileSet::KeptFileSet() : files_(std::make_unique<detail::KeptFiles>()) {}
KeptFileSet::~KeptFileSet() = default;

KeptFileSet::Use::Use(KeptFileSet& set) : outer_(currentSet) { currentSet = set.files_.get(); }
KeptFileSet::Use::~Use() { currentSet = outer_; }

int CgroupFile::KeptLimitFor(std::size_t descriptorLimit) {
  return static_cast<int>(std::clamp<std::size_t>(descriptorLimit / 16, kKeptLimit, 1 << 20));
}

void CgroupFile::SetKeptLimit(int limit) { keptLimit = std::max(limit, kKeptLimit); }

int CgroupFile::KeptLimit() { return keptLimit; }

}  // namespace metrics
