#include "platform/http/io_pool.h"

#include <functional>
#include <system_error>

namespace http::detail {
namespace {

void runLoop(boost::asio::io_context& loop) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (...) {
      // A handler that threw must not stop the loop.
    }
  }
}

}  // namespace

IoPool::IoPool(unsigned threads) {
  if (threads == 0) threads = 1;
  loops_.reserve(threads);
  // One thread per loop: Asio may then skip waking other threads.
  for (unsigned i = 0; i < threads; ++i) loops_.push_back(std::make_unique<boost::asio::io_context>(1));
}

errors::Error IoPool::Start() {
  for (auto& loop : loops_) holds_.push_back(boost::asio::make_work_guard(*loop));
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    try {
      threads_.emplace_back(runLoop, std::ref(*loops_[i]));
    } catch (const std::system_error& e) {
      Release();
      for (auto& t : threads_) t.join();
      threads_.clear();
      return errors::Errorf("http: cannot start event loop threads: {}", e.what());
    }
  }
  return {};
}

void IoPool::Release() { holds_.clear(); }

void IoPool::Run() {
  runLoop(Main());
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace http::detail
