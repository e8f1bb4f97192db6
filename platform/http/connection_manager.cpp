/*
 * Links open connections into a list through their own fields, so adding and removing take
 * constant time and allocate nothing. One mutex guards the list and counters; callbacks and
 * notifications run after its release. Removals drive both waits: for room under a cap, and for
 * the last connection after admission closes.
 */
#include "platform/http/connection_manager.h"

#include <algorithm>

#include "platform/http/connection.h"

namespace http::detail {

void ConnectionManager::Add(Connection* c) {
  std::lock_guard lock(mu_);
  c->registeredNext_ = first_;
  if (first_ != nullptr) first_->registeredPrev_ = c;
  first_ = c;
  peak_ = std::max(peak_, ++count_);
  ++opened_;
  ++changes_;
}

void ConnectionManager::Remove(Connection* c) {
  bool last;
  std::function<void()> onRoom;
  {
    std::lock_guard lock(mu_);
    (c->registeredPrev_ != nullptr ? c->registeredPrev_->registeredNext_ : first_) = c->registeredNext_;
    if (c->registeredNext_ != nullptr) c->registeredNext_->registeredPrev_ = c->registeredPrev_;
    --count_;
    ++changes_;
    last = count_ == 0 && admissionClosed_;
    // Swapping empties onRoom_, so it runs once, and outside the lock, where it may call Count()
    // without deadlocking.
    if (onRoom_ && count_ < roomCap_) onRoom.swap(onRoom_);
  }
  if (last) changed_.notify_all();
  if (onRoom) onRoom();
}

std::size_t ConnectionManager::Count() {
  std::lock_guard lock(mu_);
  return count_;
}

bool ConnectionManager::BurstPassed() {
  std::lock_guard lock(mu_);
  bool opened = opened_ >= burstConnections;
  // After a pass with 300 open, peak_ is 300, so falling to 150 counts as another burst.
  bool closed = peak_ >= burstConnections && count_ <= peak_ / 2;
  bool quiet = changes_ == changesSeen_;
  // Updated even when the answer is false, so a later call can find things quiet.
  changesSeen_ = changes_;
  if ((!opened && !closed) || !quiet) return false;
  opened_ = 0;
  peak_ = count_;
  return true;
}

void ConnectionManager::WhenBelow(std::size_t cap, std::function<void()> onRoom) {
  {
    std::lock_guard lock(mu_);
    // Checked and stored under one lock, or a removal in between could leave the callback waiting.
    // A second wait replaces the first.
    if (count_ >= cap) {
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
  alive.reserve(count_);
  for (Connection* c = first_; c != nullptr; c = c->registeredNext_) {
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
  return changed_.wait_until(lock, deadline, [this] { return admissionClosed_ && count_ == 0; });
}

}  // namespace http::detail
