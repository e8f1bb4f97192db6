/*
 * Checks how a thread's wait is classified, first on made-up /proc text, then on live threads. The
 * table tests hand strings straight to the two parsing functions. The last test parks one thread
 * on an empty pipe and one on a held mutex, polls ReadThreadWait with the ids they publish, and
 * releases both before joining.
 */
#include "platform/http/thread_wait.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace http::detail {
namespace {

std::string call(long number) { return std::to_string(number) + " 0x3 0x7ffd 0x1000 0x0 0x0 0x0 0x7ffd 0x7f12\n"; }

// State R wins over the call, and the call over D: mmap in D is a lock, not io, and -1 in D is
// cpu.
TEST(ThreadWait, Classify) {
  struct Case {
    const char* name;
    std::string syscall;
    char state;
    ThreadWait want;
  } cases[] = {
      {"FIFO open", call(SYS_openat), 'S', ThreadWait::event},
      {"pipe read", call(SYS_read), 'S', ThreadWait::event},
      {"file server", call(SYS_read), 'D', ThreadWait::io},
      {"mutex", call(SYS_futex), 'S', ThreadWait::lock},
      {"address-space lock", call(SYS_mmap), 'D', ThreadWait::lock},
      {"runnable", call(SYS_read), 'R', ThreadWait::cpu},
      {"woke between the reads", "running\n", 'S', ThreadWait::cpu},
      {"page fault", "-1 0x7ffd 0x7f12\n", 'D', ThreadWait::cpu},
      {"no syscall file, asleep", "", 'S', ThreadWait::event},
      {"no syscall file, uninterruptible", "", 'D', ThreadWait::io},
      {"no syscall file, running", "", 'R', ThreadWait::cpu},
      {"nothing readable", "", '?', ThreadWait::event},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyThreadWait(c.syscall, c.state), c.want) << c.name;
}

// In "42 (x) " the last ')' is at index 5 of 7 characters, so index 7, where the letter belongs,
// is past the end.
TEST(ThreadWait, ParseTaskState) {
  struct Case {
    std::string stat;
    char want;
  } cases[] = {
      {"42 (cellwarden) S 1 42 42 0 -1", 'S'},
      {"42 (a) b) (c) D 1 42", 'D'},  // the name may hold parentheses and spaces
      {"42 (x)R 1", '?'},
      {"42 (x) ", '?'},
      {"42 x S 1", '?'},
      {"", '?'},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseTaskState(c.stat), c.want) << c.stat;
}

// What this kernel shows for a thread asleep on a pipe and one asleep on a
// lock. Each is looked at until it gets there, for as long as a loaded
// machine may need.
TEST(ThreadWait, ReadsLiveThreads) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Zero means the thread has not published its id yet.
  std::atomic<pid_t> reader = 0;
  std::thread pipeReader([&] {
    reader = ::gettid();
    char c;
    (void)::read(fds[0], &c, 1);
  });
  std::mutex mu;
  // Taken before the waiter starts, so that its lock must block.
  std::unique_lock held(mu);
  std::atomic<pid_t> waiter = 0;
  std::thread lockWaiter([&] {
    waiter = ::gettid();
    std::lock_guard lock(mu);
  });
  // Starts from cpu, which neither caller wants, so at least one look is made.
  auto settled = [](const std::atomic<pid_t>& tid, ThreadWait want) {
    ThreadWait got = ThreadWait::cpu;
    for (int look = 0; look < 10000 && got != want; ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (tid != 0) got = ReadThreadWait(tid);
    }
    return got;
  };
  EXPECT_EQ(settled(reader, ThreadWait::event), ThreadWait::event);
  EXPECT_EQ(settled(waiter, ThreadWait::lock), ThreadWait::lock);
  EXPECT_EQ(ReadThreadWait(::gettid()), ThreadWait::cpu);
  // Both releases come before the joins, which would otherwise never return.
  held.unlock();
  ::close(fds[1]);
  pipeReader.join();
  lockWaiter.join();
  ::close(fds[0]);
}

}  // namespace
}  // namespace http::detail
