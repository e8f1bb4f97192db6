#include "platform/http/thread_wait.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

namespace http::detail {
namespace {

bool isLockWait(long call) {
  switch (call) {
    case SYS_futex:
#ifdef SYS_futex_waitv
    case SYS_futex_waitv:
#endif
    case SYS_mmap:
    case SYS_munmap:
    case SYS_mprotect:
    case SYS_madvise:
    case SYS_mremap:
    case SYS_brk:
      return true;
    default:
      return false;
  }
}

// The text of a small /proc file, empty when it cannot be read.
std::string_view readProcFile(const char* path, char* buf, std::size_t size) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t n = ::read(fd, buf, size);
  ::close(fd);
  return n > 0 ? std::string_view(buf, static_cast<std::size_t>(n)) : std::string_view();
}

}  // namespace

ThreadWait ClassifyThreadWait(std::string_view syscallLine, char state) {
  if (state == 'R') return ThreadWait::cpu;
  if (!syscallLine.empty()) {
    // "running" while it runs (or the kernel could not catch it asleep),
    // "-1 sp pc" outside a call, else the call's number and arguments.
    long call = 0;
    auto [end, ec] = std::from_chars(syscallLine.data(), syscallLine.data() + syscallLine.size(), call);
    if (ec != std::errc() || call < 0) return ThreadWait::cpu;
    if (isLockWait(call)) return ThreadWait::lock;
  }
  return state == 'D' ? ThreadWait::io : ThreadWait::event;
}

char ParseTaskState(std::string_view stat) {
  // "tid (name) S ...": the name may hold anything, the state follows the last ')'.
  std::size_t end = stat.rfind(')');
  if (end == std::string_view::npos || end + 2 >= stat.size() || stat[end + 1] != ' ') return '?';
  return stat[end + 2];
}

ThreadWait ReadThreadWait(pid_t tid) {
  char path[64];
  char line[256];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
  const std::string_view call = readProcFile(path, line, sizeof line);
  // A thread that runs or waits for a lock, as most do, needs no second file.
  if (const ThreadWait wait = ClassifyThreadWait(call, 'S');
      !call.empty() && (wait == ThreadWait::cpu || wait == ThreadWait::lock)) {
    return wait;
  }
  char stat[512];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  return ClassifyThreadWait(call, ParseTaskState(readProcFile(path, stat, sizeof stat)));
}

}  // namespace http::detail
