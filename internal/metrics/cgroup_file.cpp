#include "internal/metrics/cgroup_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace metrics {

namespace detail {

// One file the cache knows: a kept descriptor, a file opened afresh each
// time (not on a cgroup file system), or one the kernel does not have.
struct KeptEntry {
  enum Kind { kKept, kAfresh, kMissing };
  Kind kind = kAfresh;
  int fd = -1;
  // The mount table's generation the descriptor was opened in.
  std::uint64_t generation = 0;
  // The last scrape that looked the file up.
  std::atomic<std::uint64_t> seen{0};
  // Held by the one CgroupFile reading the descriptor, and by whoever
  // closes it: nobody closes a descriptor under its reader.
  std::atomic<bool> busy{false};
  // Kept and missing files hold their path, so that a colliding name never
  // reads another file or is taken for missing; a file opened afresh holds
  // only its hash, as a collision then costs a file its slot alone.
  std::string path;
};

}  // namespace detail

namespace {

using detail::KeptEntry;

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

// The files of all scrapes, found by a hash of their path in one of a few
// shards, each under its own lock, so that concurrent scrapes seldom meet.
// A lock is held only to find, add or remove an entry; reading happens
// outside it, owned through the entry's busy flag. Entries stay where they
// are in their map (its nodes never move), so a reader's pointer holds
// while others come and go.
class KeptFiles {
 public:
  static KeptFiles& Instance() {
    // Never destroyed: scrapes may still run on worker threads at exit.
    static auto* files = new KeptFiles();
    return *files;
  }

  struct Found {
    KeptEntry* kept = nullptr;  // taken for the caller, with its descriptor
    bool known = false;         // the file is opened afresh, and not offered to the cache
    bool missing = false;       // the kernel lacked it a short while ago
  };

  Found find(std::string_view path, std::uint64_t key) {
    const std::uint64_t now = clock_.load(std::memory_order_relaxed);
    Shard& shard = shardOf(key);
    std::lock_guard lock(shard.mu);
    auto it = shard.files.find(key);
    if (it == shard.files.end()) return {};
    KeptEntry& entry = it->second;
    if (entry.kind == KeptEntry::kAfresh) {
      entry.seen.store(now, std::memory_order_relaxed);
      return {nullptr, true, false};
    }
    if (entry.path != path) return {nullptr, true, false};
    if (entry.kind == KeptEntry::kMissing) {
      if (now - entry.seen.load(std::memory_order_relaxed) < lookAgainAfter(key)) return {nullptr, true, true};
      shard.files.erase(it);
      return {};
    }
    if (entry.busy.exchange(true, std::memory_order_acquire)) return {nullptr, true, false};
    if (entry.generation != generation_.load(std::memory_order_relaxed)) {
      closeKept(entry.fd);
      shard.files.erase(it);
      return {};
    }
    entry.seen.store(now, std::memory_order_relaxed);
    return {&entry, true, false};
  }

  // Keeps fd for path, taken for the caller, when it is on a cgroup file
  // system and a slot is free; otherwise remembers that path is opened
  // afresh, until the mounts change or it goes unread for a while.
  KeptEntry* keep(std::string_view path, std::uint64_t key, int fd) {
    const bool kernel = onCgroupFileSystem(fd);
    if (kernel && !(watchMounts() && takeSlot())) return nullptr;  // full: looked at again next time
    Shard& shard = shardOf(key);
    std::lock_guard lock(shard.mu);
    auto [it, added] = shard.files.try_emplace(key);
    if (!added) {
      if (kernel) giveBackSlot();
      return nullptr;
    }
    KeptEntry& entry = it->second;
    entry.seen.store(clock_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    if (!kernel) return nullptr;
    entry.kind = KeptEntry::kKept;
    entry.fd = fd;
    entry.generation = generation_.load(std::memory_order_relaxed);
    entry.busy.store(true, std::memory_order_relaxed);
    entry.path = path;
    return &entry;
  }

  void rememberMissing(std::string_view path, std::uint64_t key) {
    Shard& shard = shardOf(key);
    std::lock_guard lock(shard.mu);
    auto [it, added] = shard.files.try_emplace(key);
    if (!added) return;
    it->second.kind = KeptEntry::kMissing;
    it->second.seen.store(clock_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    it->second.path = path;
  }

  // Between half kLookAgainAfter and all of it, by the file: misses found
  // in one scrape are not all looked up again in one later scrape.
  static std::uint64_t lookAgainAfter(std::uint64_t key) {
    constexpr std::uint64_t kHalf = CgroupFile::kLookAgainAfter / 2;
    return kHalf + key % kHalf;
  }

  static void release(KeptEntry& entry) { entry.busy.store(false, std::memory_order_release); }

  // Closes a taken entry's descriptor and forgets it.
  void drop(KeptEntry& entry, std::uint64_t key) {
    Shard& shard = shardOf(key);
    std::lock_guard lock(shard.mu);
    closeKept(entry.fd);
    shard.files.erase(key);
  }

  void startScrape() {
    const std::uint64_t now = clock_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (mounts_.load(std::memory_order_relaxed) >= 0) {
      // The mount table reports a change as an error or priority event, once
      // to each open description of it; any other answer also starts afresh.
      pollfd changed{mounts_.load(std::memory_order_relaxed), POLLPRI, 0};
      if (::poll(&changed, 1, 0) != 0) generation_.fetch_add(1, std::memory_order_relaxed);
    }
    std::uint64_t due = nextSweep_.load(std::memory_order_relaxed);
    if (now < due || !nextSweep_.compare_exchange_strong(due, now + CgroupFile::kSweepEvery)) return;
    sweep(now);
  }

  int keptNow() const { return kept_.load(std::memory_order_relaxed); }
  void setLimit(int limit) { limit_ = limit; }
  int limit() const { return limit_; }

 private:
  static constexpr std::size_t kShards = 64;

  struct Shard {
    std::mutex mu;
    std::unordered_map<std::uint64_t, KeptEntry> files;
  };

  KeptFiles() = default;

  Shard& shardOf(std::uint64_t key) { return shards_[(key >> 32 ^ key) % kShards]; }

  bool takeSlot() {
    if (kept_.fetch_add(1, std::memory_order_relaxed) < limit_) return true;
    kept_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  void giveBackSlot() { kept_.fetch_sub(1, std::memory_order_relaxed); }
  void closeKept(int fd) {
    ::close(fd);
    giveBackSlot();
  }

  bool closeIfDone(KeptEntry& entry, std::uint64_t now, std::uint64_t generation) {
    const std::uint64_t unread = now - entry.seen.load(std::memory_order_relaxed);
    if (entry.kind == KeptEntry::kMissing) return unread >= CgroupFile::kLookAgainAfter;
    if (entry.kind == KeptEntry::kAfresh) return unread >= CgroupFile::kUnreadFor;
    if (unread < CgroupFile::kUnreadFor && entry.generation == generation) return false;
    if (entry.busy.exchange(true, std::memory_order_acquire)) return false;
    closeKept(entry.fd);
    return true;
  }

  // Closes what went unread, was opened under an older mount table, or
  // was missing long enough to look again; a file being read stays.
  void sweep(std::uint64_t now) {
    const std::uint64_t generation = generation_.load(std::memory_order_relaxed);
    for (Shard& shard : shards_) {
      std::lock_guard lock(shard.mu);
      for (auto it = shard.files.begin(); it != shard.files.end();) {
        it = closeIfDone(it->second, now, generation) ? shard.files.erase(it) : std::next(it);
      }
    }
  }

  bool watchMounts() {
    if (mounts_.load(std::memory_order_acquire) >= 0) return true;
    std::lock_guard lock(mountsMu_);
    if (mounts_.load(std::memory_order_relaxed) >= 0) return true;
    if (!takeSlot()) return false;
    const int fd = openReadOnly("/proc/self/mountinfo");
    if (fd < 0) {
      giveBackSlot();
      return false;
    }
    mounts_.store(fd, std::memory_order_release);
    return true;
  }

  std::array<Shard, kShards> shards_;
  std::atomic<std::uint64_t> clock_{0};
  std::atomic<std::uint64_t> nextSweep_{CgroupFile::kSweepEvery};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<int> kept_{0};
  int limit_ = CgroupFile::kKeptLimit;
  std::mutex mountsMu_;
  std::atomic<int> mounts_{-1};
};

std::uint64_t keyOf(std::string_view path) { return std::hash<std::string_view>()(path); }

}  // namespace

CgroupFile::CgroupFile(const std::string& path) : CgroupFile(path, AT_FDCWD, 0) {}

CgroupFile::CgroupFile(const std::string& path, int at, std::size_t relative)
    : path_(path), relative_(relative), at_(at) {
  KeptFiles& files = KeptFiles::Instance();
  const std::uint64_t key = keyOf(path);
  KeptFiles::Found found = files.find(path, key);
  if (found.missing) {
    openError_ = ENOENT;
    return;
  }
  if (found.kept != nullptr) {
    kept_ = found.kept;
    fd_ = kept_->fd;
    return;
  }
  fd_ = openReadOnly(path.c_str() + relative, at);
  if (fd_ < 0) {
    openError_ = errno;
    // Only a kernel's miss is remembered: a file in a copied tree may be
    // written at any time. A remembered miss skips the lookup for a while.
    if (openError_ == ENOENT && !found.known && at >= 0 && onCgroupFileSystem(at)) files.rememberMissing(path, key);
    return;
  }
  if (!found.known) kept_ = files.keep(path, key, fd_);
}

CgroupFile::~CgroupFile() {
  if (kept_ == nullptr) {
    if (fd_ >= 0) ::close(fd_);
  } else if (failed_) {
    // Opened afresh next time: the name may work where this descriptor no longer does.
    KeptFiles::Instance().drop(*kept_, keyOf(path_));
  } else {
    KeptFiles::release(*kept_);
  }
}

void CgroupFile::reopenAfterRemoval() {
  KeptFiles::Instance().drop(*kept_, keyOf(path_));
  kept_ = nullptr;
  fd_ = openReadOnly(path_.c_str() + relative_, at_);
}

ssize_t CgroupFile::Read(char* buf, std::size_t size) {
  if (ended_) return 0;
  ssize_t n;
  while (true) {
    n = kept_ != nullptr ? ::pread(fd_, buf, size, offset_) : ::read(fd_, buf, size);
    if (n >= 0 || errno == EINTR) {
      if (n >= 0) break;
      continue;
    }
    // A kept descriptor of a removed cgroup: the name may hold a new one
    // (a service restarted), read now rather than a scrape later.
    if (errno != ENODEV || kept_ == nullptr || offset_ != 0) break;
    reopenAfterRemoval();
    if (fd_ < 0) break;
  }
  if (n < 0) {
    failed_ = true;
    readError_ = errno;
    return n;
  }
  // The kernel writes as much of its text as the buffer holds: a kept
  // file's short read is its end, and no second call is needed to see it.
  ended_ = kept_ != nullptr && static_cast<std::size_t>(n) < size;
  offset_ += n;
  return n;
}

void CgroupFile::StartScrape() { KeptFiles::Instance().startScrape(); }

int CgroupFile::KeptNow() { return KeptFiles::Instance().keptNow(); }

int CgroupFile::KeptLimitFor(std::size_t descriptorLimit, std::size_t wanted) {
  const std::size_t share = std::max(descriptorLimit / 16, std::min(wanted, descriptorLimit / 2));
  return static_cast<int>(std::clamp<std::size_t>(share, kKeptLimit, 1 << 20));
}

std::size_t CgroupFile::FilesWanted(std::size_t cgroups, std::size_t filesPerCgroup) {
  return cgroups * filesPerCgroup + kKeptLimit;
}

void CgroupFile::SetKeptLimit(int limit) { KeptFiles::Instance().setLimit(std::max(limit, kKeptLimit)); }

int CgroupFile::KeptLimit() { return KeptFiles::Instance().limit(); }

}  // namespace metrics
