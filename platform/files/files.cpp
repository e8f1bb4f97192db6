#include "platform/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace files {

errors::Result<int> Open(const std::string& path, int flags, Accept accept) {
  // O_NONBLOCK lets the open of a FIFO without a peer return at once; the
  // type is then checked on what was opened, not on what the path named a
  // moment before.
  flags |= O_CLOEXEC | O_NONBLOCK;
  if (accept == Accept::OwnRegularFile) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int errnum = errno;
    errors::Error err = errors::PathError("open", path, errnum);
    errno = errnum;
    return {-1, std::move(err)};
  }
  auto refuse = [&](errors::Error err) {
    ::close(fd);
    errno = 0;
    return errors::Result<int>{-1, std::move(err)};
  };
  if (accept != Accept::Anything) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return refuse(errors::PathError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return refuse(errors::Errorf("open {}: not a regular file", path));
    // Another name for the file may be a file anywhere on the file system
    // that the path's owner linked in.
    if (accept == Accept::OwnRegularFile && st.st_nlink != 1) {
      return refuse(errors::Errorf("open {}: file has more than one link", path));
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return {fd, {}};
}

errors::Result<std::string> ReadUpTo(int fd, const std::string& path, std::size_t limit) {
  std::string content;
  char buf[65536];
  while (content.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - content.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, errors::PathError("read", path, errno)};
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  return {std::move(content), {}};
}

errors::Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit) {
  auto [fd, err] = Open(path, O_RDONLY, Accept::RegularFile);
  if (err) return {{}, err};
  auto result = ReadUpTo(fd, path, limit);
  ::close(fd);
  return result;
}

}  // namespace files
