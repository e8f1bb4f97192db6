#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace http::detail {

class Connection;

// The registry of open connections: who to tell at shutdown, when the last
// one has gone, and when there is room again under the connection cap.
class ConnectionManager {
 public:
  void Add(Connection* c);
  // Called by a connection as it is destroyed.
  void Remove(Connection* c);
  std::size_t Count();

  // True, once per burst, when one has passed: at least burstConnections
  // were opened since it last said so, or the open connections have
  // fallen to half the most seen since then, which was at least that many;
  // and no connection came or went since the last call, so that what the
  // burst's last connections held goes back too. Called by each loop's
  // sweep. The moment to give the burst's memory back; a steady load that
  // keeps its connections never gets there.
  bool BurstPassed();
  static constexpr std::size_t burstConnections = 256;

  // Runs onRoom once (on the thread that removes a connection, or at once)
  // as soon as fewer than cap connections are open.
  void WhenBelow(std::size_t cap, std::function<void()> onRoom);

  // The connections still alive, kept alive for the caller.
  std::vector<std::shared_ptr<Connection>> Snapshot();

  // No connection will be added any more: the acceptor is closed.
  void CloseAdmission();
  // Waits until admission is closed and every connection is gone; false
  // when the deadline passes first.
  bool WaitAllClosed(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  Connection* first_ = nullptr;  // linked through the connections themselves
  std::size_t count_ = 0;
  bool admissionClosed_ = false;
  std::size_t roomCap_ = 0;
  std::size_t peak_ = 0;
  std::size_t opened_ = 0;
  std::size_t changes_ = 0;  // connections added or removed, ever
  std::size_t changesSeen_ = 0;  // as BurstPassed last saw it
  std::function<void()> onRoom_;
};

}  // namespace http::detail
