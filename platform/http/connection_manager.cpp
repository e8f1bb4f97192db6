#include "platform/http/connection_manager.h"

#include <algorithm>

#include "platform/http/connection.h"

namespace http::detail {

void ConnectionManager::Add(Connection* c) {
  std::lock_guard lock(mu_);
  connections_.insert(c);
  peak_ = std::max(peak_, connections_.size());
  ++opened_;
}

void ConnectionManager::Remove(Connection* c) {
  bool last;
  std::function<void()> onRoom;
  {
    std::lock_guard lock(mu_);
    connections_.erase(c);
    last = connections_.empty() && admissionClosed_;
    if (onRoom_ && connections_.size() < roomCap_) onRoom.swap(onRoom_);
  }
  if (last) changed_.notify_all();
  if (onRoom) onRoom();
}

std::size_t ConnectionManager::Count() {
  std::lock_guard lock(mu_);
  return connections_.size();
}

bool ConnectionManager::BurstPassed() {
  std::lock_guard lock(mu_);
  bool opened = opened_ >= burstConnections;
  bool closed = peak_ >= burstConnections && connections_.size() <= peak_ / 2;
  if (!opened && !closed) return false;
  opened_ = 0;
  peak_ = connections_.size();
  if (closed) connections_.rehash(0);  // the burst's buckets, which erasing never frees
  return true;
}

void ConnectionManager::WhenBelow(std::size_t cap, std::function<void()> onRoom) {
  {
    std::lock_guard lock(mu_);
    if (connections_.size() >= cap) {
      roomCap_ = cap;
      onRoom_ = std::move(onRoom);
      return;
    }
  }
  onRoom();
}

std::vector<std::shared_ptr<Connection>> ConnectionManager::Snapshot() {
  std::vector<std::shared_ptr<Connection>> alive;
  std::lock_guard lock(mu_);
  alive.reserve(connections_.size());
  for (Connection* c : connections_) {
    // A connection whose destructor is already running cannot be locked;
    // it is on its way out of the registry.
    if (auto p = c->weak_from_this().lock()) alive.push_back(std::move(p));
  }
  return alive;
}

void ConnectionManager::CloseAdmission() {
  {
    std::lock_guard lock(mu_);
    admissionClosed_ = true;
    onRoom_ = nullptr;
  }
  changed_.notify_all();
}

bool ConnectionManager::WaitAllClosed(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return changed_.wait_until(lock, deadline, [this] { return admissionClosed_ && connections_.size() == 0; });
}

}  // namespace http::detail
