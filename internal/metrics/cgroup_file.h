#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>


namespace metrics {

namespace detail {
struct KeptEntry;
}

// A file under the cgroup root, opened for one scrape. A file on a cgroup
// file system stays open after the scrape that read it, in one cache that
// every scrape uses: the kernel writes such a file afresh for every read
// from its start, and opening and closing it cost twice what reading it
// does. Any other file (a copied tree, a FIFO) is opened and closed every
// time, since its name may come to mean another file.
//
// A kept descriptor serves one CgroupFile at a time: a read from offset 0
// makes the kernel write the file afresh, so a second reader could restart
// the text under another's later read. A scrape that finds a file in use
// opens it afresh instead of waiting.
//
// A file the kernel does not have (ENOENT) is remembered as missing and
// looked up again only after some scrapes, at most kLookAgainAfter.
class CgroupFile {
 public:
  // Most descriptors the cache keeps open between scrapes (its files and
  // the mount table) until SetKeptLimit, and the least it sets.
  static constexpr int kKeptLimit = 16;
  // Scrapes after which a file no scrape read is closed: its cgroup was
  // removed, or the selection no longer reaches it. The cache is swept
  // every kSweepEvery scrapes, so such a file is gone within the sum.
  static constexpr std::uint64_t kUnreadFor = 32;
  static constexpr std::uint64_t kSweepEvery = 8;
  // Scrapes for which a missing file is taken as still missing, at most:
  // a controller enabled on a parent gives its children the file later on.
  // Reading the parent's cgroup.subtree_control instead would cost a read
  // per cgroup, and the kernel tells no watcher of its changes.
  static constexpr std::uint64_t kLookAgainAfter = 16;

  // How many descriptors the cache may keep under a descriptor limit, for
  // a selection that reads wanted files a scrape: a sixteenth of the
  // limit (half the reserve the HTTP server leaves below its connection
  // cap), or more where the selection reads more, up to half the limit.
  static int KeptLimitFor(std::size_t descriptorLimit, std::size_t wanted = 0);
  // The files a scrape reads at most, for a selection of up to cgroups
  // cgroups that each read filesPerCgroup, with the mount table and the
  // root's host files on top.
  static std::size_t FilesWanted(std::size_t cgroups, std::size_t filesPerCgroup);
  // Set-up only, before any scrape.
  static void SetKeptLimit(int limit);
  static int KeptLimit();

  explicit CgroupFile(const std::string& path);
  // The same file opened relative to the open folder at, by the part of
  // path from relative on: the kernel walks only that part.
  CgroupFile(const std::string& path, int at, std::size_t relative);
  ~CgroupFile();
  CgroupFile(const CgroupFile&) = delete;
  CgroupFile& operator=(const CgroupFile&) = delete;

  bool Opened() const { return fd_ >= 0; }
  // Why the file could not be opened, as an errno value.
  int OpenError() const { return openError_; }
  const std::string& Path() const { return path_; }
  // The errno value of the last failed Read, or 0.
  int ReadError() const { return readError_; }
  // Like read(2) from the file's start on, kept descriptor or not; errno
  // tells why on -1.
  ssize_t Read(char* buf, std::size_t size);

  // Called once at the start of every scrape: advances the clock that all
  // scrapes share, closes the kept files of an earlier mount table once a
  // file system was mounted or unmounted (so that a name opens whatever is
  // mounted there now), and every kSweepEvery scrapes closes those files
  // that went unread for kUnreadFor.
  static void StartScrape();
  // Descriptors the cache holds now, the mount table's included.
  static int KeptNow();

 private:
  void open(int at);
  void reopenAfterRemoval();

  const std::string& path_;
  std::size_t relative_;
  detail::KeptEntry* kept_ = nullptr;
  int fd_ = -1;
  int openError_ = 0;
  int readError_ = 0;
  bool failed_ = false;
  // A kept kernel file's read that came short: the text ended there.
  bool ended_ = false;
  int at_;
  off_t offset_ = 0;
};

}  // namespace metrics
