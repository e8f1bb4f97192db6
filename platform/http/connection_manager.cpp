#include "platform/http/connection_manager.h"

#include "platform/http/session.h"

namespace http::detail {

void ConnectionManager::Add(Session* session) {
  std::lock_guard lock(mu_);
  sessions_.insert(session);
}

void ConnectionManager::Remove(Session* session) {
  bool last;
  {
    std::lock_guard lock(mu_);
    sessions_.erase(session);
    last = sessions_.empty() && admissionClosed_;
  }
  if (last) changed_.notify_all();
}

std::vector<std::shared_ptr<Session>> ConnectionManager::Snapshot() {
  std::vector<std::shared_ptr<Session>> alive;
  std::lock_guard lock(mu_);
  alive.reserve(sessions_.size());
  for (Session* s : sessions_) {
    // A session whose destructor is already running cannot be locked; it
    // is on its way out of the registry.
    if (auto p = s->weak_from_this().lock()) alive.push_back(std::move(p));
  }
  return alive;
}

void ConnectionManager::CloseAdmission() {
  {
    std::lock_guard lock(mu_);
    admissionClosed_ = true;
  }
  changed_.notify_all();
}

bool ConnectionManager::WaitAllClosed(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return changed_.wait_until(lock, deadline, [this] { return admissionClosed_ && sessions_.empty(); });
}

}  // namespace http::detail
