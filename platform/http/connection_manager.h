#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace http::detail {

class Session;

// The registry of open connections, for graceful shutdown: who to tell, and
// when the last one has gone.
class ConnectionManager {
 public:
  void Add(Session* session);
  // Called by a session as it is destroyed.
  void Remove(Session* session);

  // The sessions still alive, kept alive for the caller.
  std::vector<std::shared_ptr<Session>> Snapshot();

  // No session will be added any more: the acceptor is closed.
  void CloseAdmission();
  // Waits until admission is closed and every session is gone; false when
  // the deadline passes first.
  bool WaitAllClosed(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::unordered_set<Session*> sessions_;
  bool admissionClosed_ = false;
};

}  // namespace http::detail
