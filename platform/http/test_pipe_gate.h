#pragma once

// Holds test jobs asleep in read(2) on a pipe until opened, as a read from a
// FIFO without a writer holds a scrape: the worker pool counts such a job as
// stuck, where one waiting for a lock would not be.

#include <unistd.h>

#include <utility>

namespace http::testutil {

class PipeGate {
 public:
  PipeGate() {
    if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~PipeGate() {
    Open();
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  PipeGate(const PipeGate&) = delete;
  PipeGate& operator=(const PipeGate&) = delete;

  // Returns at once when the pipe could not be made.
  void Wait() {
    char c;
    (void)::read(fds_[0], &c, 1);
  }
  // The reads see the end of the pipe, now and later.
  void Open() {
    if (fds_[1] >= 0) ::close(std::exchange(fds_[1], -1));
  }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace http::testutil
