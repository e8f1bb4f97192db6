/*
 * Keeps cgroup labels from one scrape to the next. The first lookup of a path parses it into
 * labels, stores them and fills the blanks from the runtime's state and the pod-logs folder; later
 * lookups read again while something is missing and a try is due. One mutex guards the entries,
 * the learnt pod names and the reported problems, and it is held while state is read too. The
 * sweep after a walk drops entries not seen since the scrape began, then the names and reports
 * that no remaining entry refers to.
 */
#include <algorithm>
#include <utility>

#include "internal/metrics/identity/identity.h"
#include "internal/metrics/identity/path.h"

namespace identity {
namespace {

// The first value to arrive wins, which keeps a label from changing while its cgroup is cached; an
// empty value leaves the label open for a later source.
void Fill(std::string& label, const std::string& value) {
  if (label.empty()) label = value;
}

}  // namespace

Cache::Cache(StatePaths paths, std::size_t capacity) : paths_(std::move(paths)), capacity_(capacity) {}

Cache::Lookup Cache::Find(std::string_view path, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(path);
  if (it == entries_.end()) {
    PathIdentity parsed = ParseCgroupPath(path);
    auto labels = std::make_shared<Labels>();
    labels->unit = parsed.unit;
    labels->container_id = parsed.container_id;
    labels->pod_uid = std::move(parsed.pod_uid);
    // A full cache costs a new cgroup its state, never memory.
    if (entries_.size() >= capacity_) return {std::move(labels), {}};
    Entry entry;
    entry.labels = std::move(labels);
    entry.runtime = parsed.runtime;
    entry.firstSeen = now;
    it = entries_.emplace(std::string(path), std::move(entry)).first;
    errors::Error err = Resolve(it->second, now);
    return {it->second.labels, err};
  }
  Entry& entry = it->second;
  // Concurrent scrapes can call out of time order. An older start must not move lastSeen back, or
  // the newer scrape's sweep would drop a cgroup it has just looked up.
  entry.lastSeen = std::max(entry.lastSeen, now);
  // With a 60 s window and a first miss at 0 s, a lookup at 59 s tries again, and so does one at
  // 61 s; then 90 s is only 29 s after the last try and waits, and 121 s is due.
  bool due = !entry.complete && (now - entry.firstSeen < kRetryWindow || now - entry.lastTry >= kRetryWindow);
  errors::Error err = due ? Resolve(entry, now) : errors::Error();
  return {entry.labels, err};
}

errors::Error Cache::Resolve(Entry& entry, Clock::time_point now) {
  entry.lastSeen = std::max(entry.lastSeen, now);
  entry.lastTry = now;
  // Changes go into a copy, since callers may still hold the published labels; these are replaced
  // as a whole below, and only when something differs.
  Labels next = *entry.labels;
  bool complete = true;
  errors::Error problem;
  bool problemIsMissing = false;
  auto note = [&](const StateReading& reading) {
    if (reading.err && !problem) {
      problem = reading.err;
      problemIsMissing = reading.missing;
    }
  };

  if (!next.container_id.empty()) {
    StateReading reading = ReadContainerState(paths_, entry.runtime, next.container_id);
    note(reading);
    complete = reading.complete;
    const ContainerState& state = reading.state;
    Fill(next.namespace_name, state.namespace_name);
    Fill(next.pod, state.pod);
    // The sandbox is the pod's own: no container, and no image, so that a
    // sum over the series with an image counts the pod's containers alone.
    if (!state.sandbox) {
      Fill(next.container, state.container);
      Fill(next.image, state.image);
    }
    if (!next.pod_uid.empty() && !state.namespace_name.empty() && !state.pod.empty()) {
      pods_.try_emplace(next.pod_uid, PodName{state.namespace_name, state.pod});
    }
  }
  if (!next.pod_uid.empty() && (next.namespace_name.empty() || next.pod.empty())) {
    PodName pod;
    if (auto known = pods_.find(next.pod_uid); known != pods_.end()) {
      pod = known->second;
    } else {
      StateReading reading = ReadPodLogs(paths_.pod_logs, next.pod_uid);
      note(reading);
      pod = {reading.state.namespace_name, reading.state.pod};
      if (!pod.namespace_name.empty() && !pod.pod.empty()) pods_.try_emplace(next.pod_uid, pod);
    }
    Fill(next.namespace_name, pod.namespace_name);
    Fill(next.pod, pod.pod);
    // The pod's own cgroup has nothing else to wait for.
    if (next.container_id.empty()) complete = !next.namespace_name.empty() && !next.pod.empty();
  }

  entry.complete = complete;
  const Labels& before = *entry.labels;
  if (next.namespace_name != before.namespace_name || next.pod != before.pod || next.container != before.container ||
      next.image != before.image) {
    entry.labels = std::make_shared<const Labels>(std::move(next));
  }
  // State not written yet is no fault until the window for it has passed.
  if (!problem || (problemIsMissing && now - entry.firstSeen < kRetryWindow)) return {};
  const Labels& labels = *entry.labels;
  const std::string& whose = labels.container_id.empty() ? labels.pod_uid : labels.container_id;
  // This is reached only past the window check above, so a miss that was held back does not use up
  // the container's one report.
  return reported_.insert(whose).second ? problem : errors::Error();
}

void Cache::Sweep(Clock::time_point scrapeStart) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [scrapeStart](const auto& item) { return item.second.lastSeen < scrapeStart; });
  // The views point into labels owned by the entries, so the set is built after the erase and used
  // before entries_ changes again.
  std::unordered_set<std::string_view> live;
  for (const auto& [path, entry] : entries_) {
    live.insert(entry.labels->pod_uid);
    live.insert(entry.labels->container_id);
  }
  std::erase_if(pods_, [&live](const auto& item) { return !live.contains(item.first); });
  std::erase_if(reported_, [&live](const auto& item) { return !live.contains(item); });
}

std::size_t Cache::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace identity
