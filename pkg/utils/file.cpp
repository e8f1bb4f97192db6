/*
 * Existence test and size-limited read of files by path; ReadFile gets its descriptor from
 * OpenFile and closes it before it looks at the outcome of the read.
 */
#include "pkg/utils/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/files.h"

namespace utils {

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

errors::Result<int> OpenFile(const std::string& path) { return files::Open(path, O_RDONLY, files::Accept::Anything); }

errors::Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes) {
  auto [fd, err] = OpenFile(path);
  if (err) return {{}, err};
  // Asks for one byte beyond the limit, so a longer result shows the file is too large while
  // exactly maxBytes still passes.
  auto [content, readErr] = files::ReadUpTo(fd, path, maxBytes + 1);
  ::close(fd);
  if (readErr) return {{}, readErr};
  if (content.size() > maxBytes) return {{}, errors::Errorf("read {}: file larger than {} bytes", path, maxBytes)};
  return {std::move(content), {}};
}

}  // namespace utils
