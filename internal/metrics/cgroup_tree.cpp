#include "internal/metrics/cgroup_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace metrics {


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

int openFolder(int at, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Most literal names looked up with fstatat in place of listing a folder:
// a failed lookup costs about what a listing of a small folder does.
constexpr std::size_t kMaxProbes = 8;

// One walk of one hierarchy for every pattern at once. Each level keeps
// the states of the patterns alive at its folder.
class Walk {
 public:
  Walk(const PatternTree& tree, CgroupPaths& out) : tree_(tree), out_(out) {}

  // The hierarchy's root folder; fd is closed here.
  void root(int fd, std::string& path) {
    tree_.Start(level(0).states);
    if (tree_.Selects(level(0).states)) out_.Add(path);
    if (tree_.MayMatchBelow(level(0).states)) folderBelow(fd, path, 0);
    ::close(fd);
  }

 private:
  // What the walk keeps for the folder at one depth while it is below it.
  struct Level {
    PatternTree::States states;
    std::vector<std::string_view> names;  // literal children to probe
    std::string name;
  };

  static Level& level(std::size_t depth) {
    thread_local std::vector<std::unique_ptr<Level>> levels;
    while (levels.size() <= depth) levels.push_back(std::make_unique<Level>());
    return *levels[depth];
  }

  // Goes through the children of the folder at path, whose states
  // level(depth) holds and below which a pattern may match.
  void folderBelow(int fd, std::string& path, std::size_t depth) {
    Level& here = level(depth);
    if (tree_.LiteralChildren(here.states, here.names) && here.names.size() <= kMaxProbes) {
      for (std::string_view literal : here.names) {
        here.name.assign(literal);
        struct stat st {};
        if (::fstatat(fd, here.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
          child(fd, here.name.c_str(), path, depth, st.st_nlink);
        }
      }
    } else {
      list(fd, path, depth);
    }
  }

  void list(int fd, std::string& path, std::size_t depth) {
    thread_local std::vector<std::unique_ptr<char[]>> buffers;
    if (buffers.size() <= depth) buffers.resize(depth + 1);
    if (!buffers[depth]) buffers[depth] = std::make_unique<char[]>(kListingBuffer);
    char* buffer = buffers[depth].get();
    while (true) {
      ssize_t n = ::getdents64(fd, buffer, kListingBuffer);
      if (n <= 0) break;  // the end, or a folder removed while listed
      for (ssize_t at = 0; at < n;) {
        auto* entry = reinterpret_cast<dirent64*>(buffer + at);
        at += entry->d_reclen;
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (entry->d_type != DT_DIR && !(entry->d_type == DT_UNKNOWN && isFolder(fd, entry->d_name))) continue;
        child(fd, entry->d_name, path, depth, 0);
      }
    }
  }

  static bool isFolder(int at, const char* name) {
    struct stat st {};
    return ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  }

  // A child folder, with its link count if known (else 0). It is opened
  // only when a pattern may match below it and it has folders of its own:
  // cgroupfs, like ext4 and tmpfs, counts a folder's subfolders in its
  // links, two meaning none, and adds a link before a new child can be
  // seen. File systems that do not count (btrfs says 1) are listed.
  void child(int parent, const char* name, std::string& path, std::size_t depth, nlink_t links) {
    PatternTree::States& states = level(depth + 1).states;
    tree_.Step(level(depth).states, name, states);
    if (states.empty()) return;
    const std::size_t base = path.size();
    if (base > 1) path += '/';
    path += name;
    if (tree_.Selects(states)) out_.Add(path);
    if (depth + 1 < kMaxDepth && tree_.MayMatchBelow(states) && hasSubfolders(parent, name, links)) {
      int fd = openFolder(parent, name, O_NOFOLLOW);
      if (fd >= 0) {
        folderBelow(fd, path, depth + 1);
        ::close(fd);
      }
    }
    path.resize(base);
  }

  static bool hasSubfolders(int parent, const char* name, nlink_t links) {
    if (links == 0) {
      struct stat st {};
      if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;  // gone meanwhile
      links = st.st_nlink;
    }
    return links != 2;
  }

  const PatternTree& tree_;
  CgroupPaths& out_;
};

}  // namespace

void FindCgroups(std::span<const std::string> hierarchies, const PatternTree& tree, CgroupPaths& out) {
  thread_local std::string path;
  for (const auto& hierarchy : hierarchies) {
    int fd = openFolder(AT_FDCWD, hierarchy.c_str(), 0);
    if (fd < 0) continue;
    path.assign("/");
    Walk(tree, out).root(fd, path);
  }
}

}  // namespace metrics
