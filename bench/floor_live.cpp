// The machine's floors for one scrape of live cgroups, over the files (or
// folders) named on standard input, one per line. Prints one JSON object
// with the CPU time per pass over all of them.
//
//   floor_live open|keep|list [--min-seconds S] < names
//
// open: open, read to the end and close each file.
// keep: open each file once up front, then pread each once from offset 0
//       with a buffer larger than the file, as a reader that keeps it would.
// list: open each folder once up front, then list it with getdents64 from
//       its start, as a walk that lists every folder would.
//
// A pass is thousands of system calls, so the clock is read once per pass.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

namespace {

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

char buffer[64 << 10];

bool openReadClose(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
  }
  close(fd);
  return n == 0;
}

bool preadOnce(int fd) { return pread(fd, buffer, sizeof buffer, 0) >= 0; }

bool listFolder(int fd) {
  if (lseek(fd, 0, SEEK_SET) != 0) return false;
  long n;
  while ((n = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0) {
  }
  return n == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: floor_live open|keep|list [--min-seconds S] < names\n");
    return 2;
  }
  const std::string mode = argv[1];
  double minSeconds = 0.5;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--min-seconds") == 0 && i + 1 < argc) {
      minSeconds = std::strtod(argv[++i], nullptr);
    } else {
      std::fprintf(stderr, "floor_live: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  std::vector<std::string> names;
  for (std::string line; std::getline(std::cin, line);) {
    if (!line.empty()) names.push_back(line);
  }
  std::vector<int> fds;
  if (mode == "keep" || mode == "list") {
    for (const auto& name : names) {
      int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | (mode == "list" ? O_DIRECTORY : 0));
      if (fd < 0) {
        std::fprintf(stderr, "floor_live: %s: %s\n", name.c_str(), std::strerror(errno));
        return 1;
      }
      fds.push_back(fd);
    }
  } else if (mode != "open") {
    std::fprintf(stderr, "floor_live: unknown mode %s\n", mode.c_str());
    return 2;
  }

  const double start = processCpuSeconds();
  long passes = 0;
  double cpu = 0;
  while (passes < 3 || cpu < minSeconds) {
    bool ok = true;
    if (mode == "open") {
      for (const auto& name : names) ok = openReadClose(name) && ok;
    } else if (mode == "keep") {
      for (int fd : fds) ok = preadOnce(fd) && ok;
    } else {
      for (int fd : fds) ok = listFolder(fd) && ok;
    }
    if (!ok) {
      std::fprintf(stderr, "floor_live: %s: a read failed: %s\n", mode.c_str(), std::strerror(errno));
      return 1;
    }
    ++passes;
    cpu = processCpuSeconds() - start;
  }
  std::printf("{\"mode\": \"%s\", \"names\": %zu, \"passes\": %ld, \"us_per_pass\": %.3f}\n", mode.c_str(),
              names.size(), passes, cpu * 1e6 / static_cast<double>(passes));
  return 0;
}
