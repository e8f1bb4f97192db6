#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "internal/metrics/identity/state.h"
#include "platform/errors/error.h"

// Who a cgroup is: the identity labels of its samples, from its path and
// from the container runtimes' and the kubelet's state on the node.
namespace identity {

// The configuration's cgroups.identity and cgroups.identity_paths.
struct Config {
  bool identity = false;
  StatePaths identity_paths;
};

// The identity labels of one cgroup, in the order they are written; empty
// where they cannot be known.
struct Labels {
  std::string unit;
  std::string container_id;
  std::string pod_uid;
  std::string namespace_name;
  std::string pod;
  std::string container;
  std::string image;
};

// State that is not there yet is read again at every lookup for this long
// after the cgroup first appears (the kubelet creates a pod's cgroup
// before its state and log folders), then once per this long.
inline constexpr std::chrono::seconds kRetryWindow{60};
inline constexpr std::size_t kDefaultCacheCapacity = 16384;

// The labels of the cgroups a scrape exports, kept from scrape to scrape
// and shared by concurrent scrapes. The runtime's state is read when a
// cgroup first appears and on retries, never on every scrape. A label that
// has a value keeps it for as long as its cgroup is in the cache.
class Cache {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Cache(StatePaths paths, std::size_t capacity = kDefaultCacheCapacity);

  struct Lookup {
    // Never null; unchanged while held, also once the cgroup is swept.
    std::shared_ptr<const Labels> labels;
    // Why some state could not be had; set once per container (or pod)
    // while any of its cgroups is in the cache, for the caller to log.
    errors::Error err;
  };
  // The labels of the cgroup at path (below the root, '/'-led), as of now:
  // one call per selected cgroup per scrape, with the scrape's start time.
  Lookup Find(std::string_view path, Clock::time_point now);

  // Forgets the cgroups not looked up since scrapeStart: they went away,
  // or are no longer selected. Called after a scrape's walk.
  void Sweep(Clock::time_point scrapeStart);

  std::size_t Size() const;

 private:
  struct Entry {
    std::shared_ptr<const Labels> labels;
    Runtime runtime = Runtime::None;
    Clock::time_point firstSeen, lastTry, lastSeen;
    // Every state there is to read was read.
    bool complete = false;
  };
  struct HashPath {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Reads what entry still lacks; an error to report, or none.
  errors::Error Resolve(Entry& entry, Clock::time_point now);

  const StatePaths paths_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry, HashPath, std::equal_to<>> entries_;
  // Namespace and pod by pod UID, learnt from the pod's containers.
  std::unordered_map<std::string, PodName> pods_;
  // The containers (by ID) and pods (by UID) whose problem was reported.
  std::unordered_set<std::string> reported_;
};

}  // namespace identity
