#include "pkg/logger/filerotator.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <utility>
#include <vector>

namespace logger {

namespace {

constexpr int defaultKeepFiles = 5;

// The lexical clean-up of a path: no empty or "." elements, ".." resolved
// where it can be, no trailing slash; "." for nothing at all.
std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string directoryOf(std::string_view path) {
  auto slash = path.rfind('/');
  return cleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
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
  if (auto err = setupCurrent()) return {0, err};
  if (shouldRotate()) {
    if (auto err = rotate()) return {0, err};
  }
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
  return {written, {}};
}

errors::Error FileRotator::Close() {
  if (current < 0) return {};
  // Whatever close(2) answers, the descriptor is released, and its number
  // may be handed to someone else's file at once: never use it again.
  int fd = std::exchange(current, -1);
  if (::close(fd) != 0) return errors::PathError("close", basePath, errno);
  return {};
}

errors::Error FileRotator::setupCurrent() {
  if (current >= 0) return {};
  struct stat st;
  if (::stat(basePath.c_str(), &st) != 0) {
    if (errno == ENOENT) return createBase();
    return errors::PathError("stat", basePath, errno);
  }
  int fd = ::open(basePath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return errors::PathError("open", basePath, errno);
  current = fd;
  size = static_cast<std::int64_t>(st.st_size);
  startTime.monotonic = false;
  startTime.modification = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return {};
}

// A new, empty base file; not in append mode, as the rotator alone writes to it.
errors::Error FileRotator::createBase() {
  int fd = ::open(basePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errors::PathError("open", basePath, errno);
  current = fd;
  size = 0;
  startTime.monotonic = true;
  startTime.sinceStart = clock.monotonic();
  return {};
}

bool FileRotator::shouldRotate() {
  if (size > maxSize) return true;
  duration::Duration age = startTime.monotonic
                               ? std::chrono::duration_cast<duration::Duration>(clock.monotonic() - startTime.sinceStart)
                               : std::chrono::duration_cast<duration::Duration>(clock.wall() - startTime.modification);
  return age > maxAge;
}

errors::Error FileRotator::rotate() {
  // After any failure below the current file is already closed and dropped,
  // so the next write starts over from the base path as it then stands.
  if (auto err = Close()) return err;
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
  return createBase();
}

std::string FileRotator::getLogPath(int n) const { return basePath + "." + std::to_string(n); }

}  // namespace logger
