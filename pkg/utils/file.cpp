#include "pkg/utils/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace utils {

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

errors::Result<int> OpenFile(const std::string& path) {
  // O_NONBLOCK keeps a FIFO without a writer from stalling start-up; it is
  // cleared again so that reads behave normally.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {-1, errors::PathError("open", path, errno)};
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return {fd, {}};
}

errors::Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes) {
  auto [fd, err] = OpenFile(path);
  if (err) return {{}, err};
  std::string content;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      ::close(fd);
      return {{}, errors::PathError("read", path, saved)};
    }
    if (n == 0) break;
    if (content.size() + static_cast<std::size_t>(n) > maxBytes) {
      ::close(fd);
      return {{}, errors::Errorf("read {}: file larger than {} bytes", path, maxBytes)};
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {std::move(content), {}};
}

}  // namespace utils
