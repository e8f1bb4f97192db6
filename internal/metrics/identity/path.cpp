/*
 * Walks a cgroup path from the root down, one segment at a time, and collects a systemd unit, a
 * pod UID and a container ID with its runtime. The unit is overwritten by each deeper match, while
 * the pod UID and container ID keep their first match. The helpers above the walk judge one
 * segment each; what depends on the folders above is kept in the walk's own variables. Nothing is
 * read from disk.
 */
#include "internal/metrics/identity/path.h"

#include <array>
#include <cstddef>

namespace identity {
namespace {

constexpr std::size_t kContainerIdLength = 64;

bool IsContainerId(std::string_view s) {
  if (s.size() != kContainerIdLength) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsUnitName(std::string_view segment) {
  static constexpr std::array<std::string_view, 6> kSuffixes = {".service", ".scope", ".slice",
                                                                ".socket",  ".mount", ".swap"};
  for (std::string_view suffix : kSuffixes) {
    // The strict comparison refuses a bare suffix: a segment that is just ".slice" names no unit.
    if (segment.size() > suffix.size() && segment.ends_with(suffix)) return true;
  }
  return false;
}

// The part of segment between prefix and suffix, when segment has both.
std::string_view Between(std::string_view segment, std::string_view prefix, std::string_view suffix) {
  // The size check comes first so that prefix and suffix cannot overlap and the subtraction below
  // cannot wrap. Callers cannot tell "no match" from "nothing in between": both come back empty.
  if (segment.size() < prefix.size() + suffix.size() || !segment.starts_with(prefix) || !segment.ends_with(suffix)) {
    return {};
  }
  return segment.substr(prefix.size(), segment.size() - prefix.size() - suffix.size());
}

// An empty suffix takes all that follows prefix. For crio-<id>.scope the bare "crio-" form yields
// 64 + 6 = 70 characters, which the ID check refuses, so only the ".scope" form matches.
struct ScopeForm {
  std::string_view prefix;
  std::string_view suffix;
  Runtime runtime;
};

// The monitor scopes (crio-conmon-<id>.scope, libpod-conmon-<id>.scope) fail
// the ID check: "conmon-" is not hex.
constexpr std::array<ScopeForm, 6> kScopeForms = {{
    {"cri-containerd-", ".scope", Runtime::Containerd},
    {"crio-", ".scope", Runtime::Crio},
    {"crio-", "", Runtime::Crio},
    {"docker-", ".scope", Runtime::Docker},
    {"libpod-", ".scope", Runtime::Podman},
    {"libpod-", "", Runtime::Podman},
}};

// Checks the alphabet only, not length or grouping. '_' passes for the systemd form; the cgroupfs
// branch of ParseCgroupPath refuses it separately.
bool IsPodUid(std::string_view uid) {
  if (uid.empty()) return false;
  for (char c : uid) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-' || c == '_')) return false;
  }
  return true;
}

// kubepods-burstable-pod<uid>.slice, kubepods-pod<uid>.slice: the systemd
// driver escapes the UID's '-' as '_', since '-' nests slices.
std::string_view SystemdPodUid(std::string_view segment) {
  std::string_view name = Between(segment, "", ".slice");
  if (!name.starts_with("kubepods-") && name.find("-kubepods-") == std::string_view::npos) return {};
  // "kubepods-burstable-pod12ab_34cd" leaves "pod12ab_34cd", hence the UID "12ab_34cd";
  // "kubepods-burstable" leaves "burstable", which has no "pod" prefix and gives nothing.
  std::string_view last = name.substr(name.rfind('-') + 1);
  std::string_view uid = Between(last, "pod", "");
  return IsPodUid(uid) ? uid : std::string_view();
}

bool IsQosFolder(std::string_view segment) { return segment == "burstable" || segment == "besteffort"; }

}  // namespace

// unit and container_id are views into path, so the caller must keep its characters alive as long
// as it uses them. pod_uid is a copy, since its '_' are rewritten.
PathIdentity ParseCgroupPath(std::string_view path) {
  PathIdentity id;
  // The segments seen so far, up to the current one's grandparent.
  std::string_view parent, grandparent;
  bool cgroupfsPod = false;  // the previous segment is the cgroupfs driver's pod folder
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(start, slash - start);
    start = slash + 1;
    // The leading '/' and doubled slashes give empty segments; skipping them here leaves parent,
    // grandparent and cgroupfsPod as they were.
    if (segment.empty()) continue;

    if (IsUnitName(segment)) id.unit = segment;
    bool podHere = false;
    if (id.pod_uid.empty()) {
      std::string_view uid = SystemdPodUid(segment);
      // Accepts /kubepods/pod<uid> and /kubepods/burstable/pod<uid>, wherever in the path kubepods
      // stands.
      if (uid.empty() && (parent == "kubepods" || (IsQosFolder(parent) && grandparent == "kubepods"))) {
        uid = Between(segment, "pod", "");
        if (!IsPodUid(uid) || uid.find('_') != std::string_view::npos) uid = {};
        podHere = !uid.empty();
      }
      id.pod_uid.assign(uid);
      for (char& c : id.pod_uid) {
        if (c == '_') c = '-';
      }
    }
    // The topmost container wins: below it is the container's own tree.
    if (id.container_id.empty()) {
      // A bare 64-digit folder counts only directly below a cgroupfs pod folder; elsewhere such a
      // name proves nothing.
      if (cgroupfsPod && IsContainerId(segment)) {
        id.container_id = segment;
        id.runtime = Runtime::Containerd;
      }
      for (const ScopeForm& form : kScopeForms) {
        if (!id.container_id.empty()) break;
        std::string_view candidate = Between(segment, form.prefix, form.suffix);
        if (IsContainerId(candidate)) {
          id.container_id = candidate;
          id.runtime = form.runtime;
        }
      }
    }
    // Replaced on each segment, so the flag holds for the next one only.
    cgroupfsPod = podHere;
    grandparent = parent;
    parent = segment;
  }
  return id;
}

}  // namespace identity
