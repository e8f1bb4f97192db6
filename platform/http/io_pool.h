#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "platform/errors/error.h"

namespace http::detail {

// A fixed set of event loops, one thread each. A connection stays on the
// loop it was given, so that its completions never wake another thread.
class IoPool {
 public:
  explicit IoPool(unsigned threads);
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The loop of the listening socket.
  boost::asio::io_context& Main() { return *loops_.front(); }
  std::size_t Size() const { return loops_.size(); }
  boost::asio::io_context& At(std::size_t i) { return *loops_[i]; }

  // Starts a thread for every loop but Main, each kept running while it
  // has no connection, until Release.
  errors::Error Start();
  // Lets each loop end once it has nothing left to do.
  void Release();
  // Runs Main on the calling thread; returns when every loop has ended.
  void Run();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> holds_;
  std::vector<std::thread> threads_;
};

}  // namespace http::detail
