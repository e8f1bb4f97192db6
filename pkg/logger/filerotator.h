#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/logger/writer.h"
#include "platform/duration/duration.h"
#include "platform/errors/error.h"

namespace logger {

// The clocks a rotator measures file age with. The age of a file the rotator
// created itself is measured on the monotonic clock, so a wall-clock step
// neither forces nor delays a rotation; an existing file only has its
// modification time, which is wall-clock time.
struct RotatorClock {
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
};

// The log file writer: appends each line to basePath, and before a write
// that finds the file larger than maxSize bytes or older than maxAge moves
// it to basePath.1 (older copies up to .4, the oldest deleted) and starts an
// empty one. The file is opened at the first write. A base path that no
// longer leads to the open file (deleted, or moved away by another tool) is
// noticed at the next write and taken up again. Whenever the rotator creates
// the base path it does so exclusively and never through a symlink; a
// regular file with no other name found there instead is appended to, never
// truncated, and anything else (a symlink, a hard link, a FIFO) is refused.
// Not thread-safe: the process logger calls it under its own mutex.
class FileRotator final : public Writer {
 public:
  ~FileRotator() override;
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;

  // One write(2) per line, no buffering. When a rotation or the taking up of
  // a new base file fails, the line still goes to the file that is open and
  // the error comes back with its full length; a failed write's own error
  // wins over that one.
  errors::Result<std::size_t> Write(std::string_view line) override;
  // Closes the current file; the next Write opens the base path again.
  errors::Error Close();

 private:
  friend std::shared_ptr<FileRotator> NewFileRotator(std::string_view, std::int64_t, duration::Duration,
                                                     RotatorClock);
  FileRotator(std::string path, std::int64_t maxSize, duration::Duration maxAge, RotatorClock clock);

  errors::Result<std::size_t> writeLine(std::string_view line, errors::Error earlier);
  errors::Error setupCurrent();
  bool baseNamesCurrent() const;
  errors::Error reopenBase();
  errors::Result<int> createBase();
  errors::Result<int> openExisting();
  void adoptExisting(const struct stat& st);
  bool shouldRotate();
  errors::Error rotate();
  std::string getLogPath(int n) const;

  struct StartTime {
    bool monotonic = true;
    std::chrono::steady_clock::time_point sinceStart;     // when monotonic
    std::chrono::system_clock::time_point modification;  // when not
  };

  std::string basePath;
  std::int64_t maxSize;
  duration::Duration maxAge;
  int current = -1;  // file descriptor, -1 for none
  // What the base path led to when current was opened.
  dev_t currentDev = 0;
  ino_t currentIno = 0;
  std::int64_t size = 0;
  StartTime startTime;
  int keepFiles;
  RotatorClock clock;
};

// Never fails. Creates the log directory (0755, with its parents) when it is
// missing; a directory that cannot be created shows up at the first write.
std::shared_ptr<FileRotator> NewFileRotator(std::string_view path, std::int64_t maxSize, duration::Duration maxAge,
                                            RotatorClock clock = {});

// A parsed byte size as a size limit: 2^63 bytes or more means no limit,
// rather than wrapping round to a negative limit that would rotate at every
// line.
std::int64_t SizeLimit(std::uint64_t bytes);

}  // namespace logger
