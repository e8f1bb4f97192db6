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
class KeptFiles {
 public:
  KeptFiles() = default;
  KeptFiles(const KeptFiles&) = delete;
  KeptFiles& operator=(const KeptFiles&) = delete;
  ~KeptFiles() {
    forget();
    if (mounts_ >= 0) closeKept(mounts_);
  }

  // The kept descriptor for path; -1 when it is opened afresh each time,
  // or has not been opened yet (known false).
  int find(const std::string& path, bool& known) {
    auto it = files_.find(path);
    known = it != files_.end();
    if (!known) return -1;
    it->second.seen = scrape_;
    return it->second.fd;
  }

  // Keeps fd for path when it is on a cgroup file system and a slot is
  // free; either way, path is not looked at again until the mounts change
  // or it goes unread for a while.
  bool keep(const std::string& path, int fd) {
    bool kept = onCgroupFileSystem(fd) && watchMounts() && takeKeptSlot();
    files_.emplace(path, File{kept ? fd : -1, scrape_});
    return kept;
  }

  void drop(const std::string& path) {
    auto it = files_.find(path);
    if (it == files_.end()) return;
    if (it->second.fd >= 0) closeKept(it->second.fd);
    files_.erase(it);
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

  struct File {
    int fd;
    std::uint64_t seen;  // the last scrape that opened it
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  void sweep() {
    std::erase_if(files_, [this](const auto& entry) {
      if (scrape_ - entry.second.seen < kSweepEvery) return false;
      if (entry.second.fd >= 0) closeKept(entry.second.fd);
      return true;
    });
  }

  void forget() {
    for (const auto& [path, f] : files_) {
      if (f.fd >= 0) closeKept(f.fd);
    }
    files_.clear();
  }

  bool watchMounts() {
    if (mounts_ >= 0) return true;
    if (!takeKeptSlot()) return false;
    mounts_ = openReadOnly("/proc/self/mountinfo");
    if (mounts_ >= 0) return true;
    giveBackKeptSlot();
    return false;
  }

  std::unordered_map<std::string, File, Hash, std::equal_to<>> files_;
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
  bool known = false;
  fd_ = files.find(path, known);
  if (fd_ >= 0) {
    kept_ = true;
    return;
  }
  fd_ = openReadOnly(path.c_str() + relative, at);
  if (fd_ < 0) {
    openError_ = errno;
    return;
  }
  if (!known) kept_ = files.keep(path, fd_);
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
