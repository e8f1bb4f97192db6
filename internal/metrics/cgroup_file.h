#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

namespace metrics {

namespace detail {
class KeptFiles;
}

// A file under the cgroup root, opened for one scrape. A file on a cgroup
// file system stays open in the thread that read it, for that thread's
// later scrapes: the kernel writes such a file afresh for every read from
// its start, and opening and closing it cost twice what reading it does.
// Any other file (a copied tree, a FIFO) is opened and closed every time,
// since its name may come to mean another file.
class CgroupFile {
 public:
  // Most descriptors that all threads together keep open between scrapes
  // (the warm workers' files, and their mount table each) until
  // SetKeptLimit, and the least it sets.
  static constexpr int kKeptLimit = 16;
  // What SetKeptLimit takes for a descriptor limit: a sixteenth of it,
  // half the reserve the HTTP server leaves below its connection cap, so
  // that idle clients never hold the descriptors a scrape needs.
  static int KeptLimitFor(std::size_t descriptorLimit);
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

  // Closes the calling thread's kept files when a file system was mounted
  // or unmounted since its last call, so that a name opens whatever is
  // mounted there now, and every 32nd call those of its files that no scrape
  // opened in the last 32 (a cgroup removed, a selection that no longer
  // reaches it), so their slots go to files that are read. Called once at
  // the start of every scrape.
  static void ForgetKeptAfterMountChange();

 private:
  const std::string& path_;
  int fd_ = -1;
  int openError_ = 0;
  int readError_ = 0;
  bool kept_ = false;
  bool failed_ = false;
  off_t offset_ = 0;
};

// Kept files that are not a thread's own: while a Use of the set is in
// scope, the thread's CgroupFiles keep and find their descriptors in the
// set instead. A set serves one thread at a time (its Use's owner), so a
// few sets shared by many worker threads keep each file open a few times,
// not once per thread.
class KeptFileSet {
 public:
  KeptFileSet();
  ~KeptFileSet();
  KeptFileSet(const KeptFileSet&) = delete;
  KeptFileSet& operator=(const KeptFileSet&) = delete;

  class Use {
   public:
    explicit Use(KeptFileSet& set);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    detail::KeptFiles* outer_;
  };

 private:
  std::unique_ptr<detail::KeptFiles> files_;
};

}  // namespace metrics
