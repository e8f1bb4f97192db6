#pragma once

#include <sys/types.h>

#include <string_view>

namespace http::detail {

// What a thread of this process is waiting for, as /proc tells it. A thread
// that waits for a CPU or for a lock another of our threads holds is not
// stuck: that holder runs again once it gets a CPU, and more threads only
// make the wait longer. A thread asleep in any other system call waits for
// something outside the process (a FIFO without a writer, a dead file
// server), which may never come.
enum class ThreadWait {
  cpu,    // running, runnable, or held outside any system call (a page fault)
  lock,   // a futex, or the address-space lock behind the memory-map calls
  event,  // interruptible sleep in another call: a FIFO, a pipe
  io,     // uninterruptible sleep in another call: a disk, a file system's own lock
};

// syscallLine is /proc/.../task/TID/syscall, empty when it could not be read
// (a kernel without it); state is the letter of /proc/.../task/TID/stat.
// Without the call, the state alone decides, with any sleep taken as an
// event.
ThreadWait ClassifyThreadWait(std::string_view syscallLine, char state);

// The state letter from the text of /proc/.../stat; '?' when malformed.
char ParseTaskState(std::string_view stat);

// Reads both files of the thread; a thread /proc cannot show counts as an
// event, so that the time alone decides.
ThreadWait ReadThreadWait(pid_t tid);

}  // namespace http::detail
