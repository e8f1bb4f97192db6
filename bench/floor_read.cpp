// The machine's floor for one scrape's file work: open, read to the end and
// close the three cgroup files, nothing else. Prints one JSON object with the
// CPU time per iteration, so the bench can set the exporter against it.
//
//   floor_read [--iterations N] [--min-seconds S] [file...]
//
// Runs at least N iterations and keeps going until S seconds of CPU are
// spent, so that the clock's granularity stays well below the figure.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double rusageSeconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// Returns the bytes read, or -1 with errno set.
long readWholeFile(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[4096];
  long total = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      close(fd);
      errno = saved;
      return -1;
    }
    if (n == 0) break;
    total += n;
  }
  close(fd);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  long iterations = 20000;
  double minSeconds = 1.0;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--iterations" && i + 1 < argc) {
      iterations = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--min-seconds" && i + 1 < argc) {
      minSeconds = std::strtod(argv[++i], nullptr);
    } else if (arg.rfind("--", 0) == 0) {
      std::fprintf(stderr, "floor_read: unknown option %s\n", arg.c_str());
      return 2;
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) {
    files = {"/sys/fs/cgroup/cpuacct/cpuacct.usage",
             "/sys/fs/cgroup/memory/memory.usage_in_bytes",
             "/sys/fs/cgroup/blkio/blkio.throttle.io_service_bytes"};
  }

  // One pass up front so a missing file fails loudly instead of measuring
  // the cost of ENOENT.
  long bytesPerIteration = 0;
  for (const auto& f : files) {
    long n = readWholeFile(f.c_str());
    if (n < 0) {
      std::fprintf(stderr, "floor_read: %s: %s\n", f.c_str(), std::strerror(errno));
      return 1;
    }
    bytesPerIteration += n;
  }

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  double cpuStart = processCpuSeconds();
  long done = 0;
  double cpu = 0;
  // Checking the clock once per batch keeps its own cost out of the figure.
  constexpr long batch = 1000;
  while (done < iterations || cpu < minSeconds) {
    for (long b = 0; b < batch; ++b) {
      for (const auto& f : files) {
        if (readWholeFile(f.c_str()) < 0) {
          std::fprintf(stderr, "floor_read: %s: %s\n", f.c_str(), std::strerror(errno));
          return 1;
        }
      }
    }
    done += batch;
    cpu = processCpuSeconds() - cpuStart;
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);

  double user = rusageSeconds(after.ru_utime) - rusageSeconds(before.ru_utime);
  double sys = rusageSeconds(after.ru_stime) - rusageSeconds(before.ru_stime);
  std::printf(
      "{\"iterations\": %ld, \"files\": %zu, \"bytes_per_iteration\": %ld, "
      "\"cpu_seconds\": %.6f, \"user_seconds\": %.6f, \"sys_seconds\": %.6f, "
      "\"us_per_iteration\": %.3f}\n",
      done, files.size(), bytesPerIteration, cpu, user, sys, cpu * 1e6 / static_cast<double>(done));
  return 0;
}
