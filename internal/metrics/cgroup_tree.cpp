#include "internal/metrics/cgroup_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace metrics {

using exporter::FixedPrefix;
using exporter::MatchPattern;
using exporter::MayMatchBelow;

void CgroupPaths::Add(std::string_view path) {
  spans_.push_back({bytes_.size(), path.size()});
  bytes_.append(path);
}

void CgroupPaths::SortUnique() {
  auto text = [this](const Span& s) { return std::string_view(bytes_.data() + s.offset, s.length); };
  // string_view compares as unsigned bytes: the order of the paths' bytes.
  std::sort(spans_.begin(), spans_.end(), [&](const Span& a, const Span& b) { return text(a) < text(b); });
  auto end = std::unique(spans_.begin(), spans_.end(), [&](const Span& a, const Span& b) { return text(a) == text(b); });
  spans_.erase(end, spans_.end());
}

namespace {

// Deeper trees than this are not walked further: no cgroup manager nests
// that far, and each level holds a descriptor while the walk is below it.
constexpr std::size_t kMaxDepth = 32;
constexpr std::size_t kListingBuffer = 16 << 10;

int openFolder(int at, const char* name) {
  int fd;
  do {
    fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

class Walk {
 public:
  Walk(const Selection& selection, std::string_view pattern, CgroupPaths& out)
      : selection_(selection), pattern_(pattern), out_(out) {}

  // path is the folder's cgroup path; fd is closed here.
  void folder(int fd, std::string& path, std::size_t depth) {
    if (depth >= kMaxDepth) {
      ::close(fd);
      return;
    }
    thread_local std::vector<std::unique_ptr<char[]>> buffers;
    if (buffers.size() <= depth) buffers.resize(depth + 1);
    if (!buffers[depth]) buffers[depth] = std::make_unique<char[]>(kListingBuffer);
    char* buffer = buffers[depth].get();
    const std::size_t base = path.size();
    while (true) {
      ssize_t n = ::getdents64(fd, buffer, kListingBuffer);
      if (n <= 0) break;  // the end, or a folder removed while listed
      for (ssize_t at = 0; at < n;) {
        auto* entry = reinterpret_cast<dirent64*>(buffer + at);
        at += entry->d_reclen;
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (entry->d_type != DT_DIR && !(entry->d_type == DT_UNKNOWN && isFolder(fd, entry->d_name))) continue;
        if (base > 1) path += '/';
        path += name;
        child(fd, entry->d_name, path, depth);
        path.resize(base);
      }
    }
    ::close(fd);
  }

  // The walk's start folder, whose path is the pattern's fixed prefix.
  void start(int fd, std::string& path) {
    visit(path);
    if (MayMatchBelow(pattern_, path)) {
      folder(fd, path, 0);
    } else {
      ::close(fd);
    }
  }

 private:
  static bool isFolder(int at, const char* name) {
    struct stat st {};
    return ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  }

  void visit(std::string_view path) {
    if (!MatchPattern(pattern_, path)) return;
    for (const auto& excluded : selection_.exclude) {
      if (MatchPattern(excluded, path)) return;
    }
    out_.Add(path);
  }

  void child(int parent, const char* name, std::string& path, std::size_t depth) {
    visit(path);
    if (!MayMatchBelow(pattern_, path)) return;
    int fd = openFolder(parent, name);
    if (fd >= 0) folder(fd, path, depth + 1);
  }

  const Selection& selection_;
  std::string_view pattern_;
  CgroupPaths& out_;
};

}  // namespace

void FindCgroups(std::span<const std::string> hierarchies, const Selection& selection, CgroupPaths& out) {
  thread_local std::string path;
  thread_local std::string start;
  for (const auto& pattern : selection.include) {
    std::string_view prefix = FixedPrefix(pattern);
    for (const auto& hierarchy : hierarchies) {
      start.assign(hierarchy);
      if (prefix != "/") start += prefix;
      int fd = openFolder(AT_FDCWD, start.c_str());
      if (fd < 0) continue;
      path.assign(prefix);
      Walk(selection, pattern, out).start(fd, path);
    }
  }
}

}  // namespace metrics
