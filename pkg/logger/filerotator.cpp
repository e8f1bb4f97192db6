#include "pkg/logger/filerotator.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <utility>
#include <vector>

#include "platform/files/files.h"
#include "platform/text/text.h"

namespace logger {

namespace {

constexpr int defaultKeepFiles = 5;

std::string directoryOf(std::string_view path) {
  auto slash = path.rfind('/');
  return text::CleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

void makeDirectories(const std::string& dir) {
  for (std::size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
    ::mkdir(dir.substr(0, slash).c_str(), 0755);
  }
  ::mkdir(dir.c_str(), 0755);
}

}  // namespace

FileRotator::FileRotator(std::string path, std::int64_t maxSize, duration::Duration maxAge, RotatorClock clock)
    : basePath(std::move(path)), maxSize(maxSize), maxAge(maxAge), keepFiles(defaultKeepFiles), clock(std::move(clock)) {}

FileRotator::~FileRotator() {
  if (current >= 0) ::close(current);
}

std::shared_ptr<FileRotator> NewFileRotator(std::string_view path, std::int64_t maxSize, duration::Duration maxAge,
                                            RotatorClock clock) {
  std::string dir = directoryOf(path);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) makeDirectories(dir);
  return std::shared_ptr<FileRotator>(new FileRotator(std::string(path), maxSize, maxAge, std::move(clock)));
}

std::int64_t SizeLimit(std::uint64_t bytes) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  return bytes > static_cast<std::uint64_t>(max) ? max : static_cast<std::int64_t>(bytes);
}

errors::Result<std::size_t> FileRotator::Write(std::string_view line) {
  if (current < 0) {
    if (auto err = setupCurrent()) return {0, err};
  } else if (!baseNamesCurrent()) {
    // Deleted or moved away by someone else: lines would go to a file that
    // is gone or no longer the log. When the path cannot be taken back, this
    // line still goes to the file that is open, and the next one tries again.
    if (auto err = reopenBase()) return writeLine(line, err);
  }
  if (shouldRotate()) {
    if (auto err = rotate()) return writeLine(line, err);
  }
  return writeLine(line, {});
}

// A failed write is what the caller must hear about; otherwise the earlier
// failure (a rotation, a reopen) that the line survived.
errors::Result<std::size_t> FileRotator::writeLine(std::string_view line, errors::Error earlier) {
  std::size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(current, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {written, errors::PathError("write", basePath, errno)};
    }
    if (n == 0) return {written, errors::Errorf("write {}: short write", basePath)};
    written += static_cast<std::size_t>(n);
  }
  size += static_cast<std::int64_t>(written);
  return {written, std::move(earlier)};
}

errors::Error FileRotator::Close() {
  if (current < 0) return {};
  // Whatever close(2) answers, the descriptor is released, and its number
  // may be handed to someone else's file at once: never use it again.
  int fd = std::exchange(current, -1);
  if (::close(fd) != 0) return errors::PathError("close", basePath, errno);
  return {};
}

// The first open, and the one after Close: a missing base file is created
// as after a rotation; one already there is taken up only when it is the
// log's own file (see openExisting).
errors::Error FileRotator::setupCurrent() {
  struct stat st;
  if (::lstat(basePath.c_str(), &st) != 0) {
    if (errno != ENOENT) return errors::PathError("stat", basePath, errno);
    auto [fd, err] = createBase();
    if (err) return err;
    current = fd;
    return {};
  }
  auto [fd, err] = openExisting();
  if (err) return err;
  current = fd;
  return {};
}

// One lstat(2) per line: a symlink put at the base path is a change, and
// taking it up is refused.
bool FileRotator::baseNamesCurrent() const {
  struct stat st;
  return ::lstat(basePath.c_str(), &st) == 0 && st.st_dev == currentDev && st.st_ino == currentIno;
}

errors::Error FileRotator::reopenBase() {
  auto [fd, err] = createBase();
  if (err) return err;
  ::close(std::exchange(current, fd));
  return {};
}

// The base path is created only if nothing is there, and never through a
// symlink: in a directory others can write to, a link planted after the
// rename must not lead the service to write, let alone truncate, another
// file. A file that appeared meanwhile is taken up as at the first open.
errors::Result<int> FileRotator::createBase() {
  int fd = ::open(basePath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int errnum = errno;
      ::close(fd);
      return {-1, errors::PathError("stat", basePath, errnum)};
    }
    currentDev = st.st_dev;
    currentIno = st.st_ino;
    size = 0;
    startTime.monotonic = true;
    startTime.sinceStart = clock.monotonic();
    return {fd, {}};
  }
  if (errno != EEXIST) return {-1, errors::PathError("open", basePath, errno)};
  return openExisting();
}

// A file found at the base path is appended to, never truncated, and only
// when it is a regular file with no other name: a symlink or a hard link
// planted there would have the service write a file outside the log folder,
// and a FIFO would block the open or every line.
errors::Result<int> FileRotator::openExisting() {
  auto [fd, err] = files::Open(basePath, O_WRONLY | O_APPEND, files::Accept::OwnRegularFile);
  if (err) return {-1, err};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int errnum = errno;
    ::close(fd);
    return {-1, errors::PathError("stat", basePath, errnum)};
  }
  adoptExisting(st);
  return {fd, {}};
}

void FileRotator::adoptExisting(const struct stat& st) {
  currentDev = st.st_dev;
  currentIno = st.st_ino;
  size = static_cast<std::int64_t>(st.st_size);
  startTime.monotonic = false;
  startTime.modification = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool FileRotator::shouldRotate() {
  if (size > maxSize) return true;
  duration::Duration age = startTime.monotonic
                               ? std::chrono::duration_cast<duration::Duration>(clock.monotonic() - startTime.sinceStart)
                               : std::chrono::duration_cast<duration::Duration>(clock.wall() - startTime.modification);
  return age > maxAge;
}

// The open file stays open until its successor is: when any step fails, the
// line still has somewhere to go, and the next line tries again.
errors::Error FileRotator::rotate() {
  for (int n = keepFiles - 1; n >= 1; --n) {
    std::string path = getLogPath(n);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;
    if (n == keepFiles - 1) {
      if (::unlink(path.c_str()) != 0) return errors::PathError("remove", path, errno);
    } else {
      std::string next = getLogPath(n + 1);
      if (::rename(path.c_str(), next.c_str()) != 0) return errors::PathError("rename", path + " " + next, errno);
    }
  }
  std::string first = getLogPath(1);
  if (::rename(basePath.c_str(), first.c_str()) != 0) {
    return errors::PathError("rename", basePath + " " + first, errno);
  }
  return reopenBase();
}

std::string FileRotator::getLogPath(int n) const { return basePath + "." + std::to_string(n); }

}  // namespace logger
