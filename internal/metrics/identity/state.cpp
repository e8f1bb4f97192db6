/*
 * Turns the files that container runtimes keep on disk, and the names of pod log folders, into a
 * ContainerState. ReadContainerState picks the file and parser for a runtime, and ReadStateFile
 * does the bounded read and puts the path in front of parse errors. The parsers pass each value
 * through a Problems object, so one unfit value is reported without losing the others. ReadPodLogs
 * is a separate way in that learns only namespace and pod, from a folder's name.
 */
#include "internal/metrics/identity/state.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "platform/text/text.h"

namespace identity {
namespace {

using Json = nlohmann::json;

// The parsed text, or a discarded value on malformed text: the parser
// throws nothing, and is iterative, so nesting cannot exhaust the stack.
Json ParseJson(std::string_view text) { return Json::parse(text.begin(), text.end(), nullptr, false); }

// The values dropped while a state was parsed, each named with its reason.
class Problems {
 public:
  // Sets *out to value where it is a fit label value.
  void Take(std::string_view key, std::string_view value, std::string* out) {
    // Length is tested first, so an oversized value is never scanned for UTF-8. A refused value
    // leaves *out untouched.
    if (value.size() > kMaxValueLength) {
      found_.push_back(fmt::format("{} is longer than {} bytes", key, kMaxValueLength));
    } else if (!text::IsValidUtf8(value)) {
      found_.push_back(fmt::format("{} is not valid UTF-8", key));
    } else {
      out->assign(value);
    }
  }
  // The string member key of object, where there is one.
  void TakeMember(const Json& object, const char* key, std::string* out) {
    auto it = object.find(key);
    // An absent member is no problem; only one that is present and unfit gets reported.
    if (it == object.end()) return;
    if (it->is_string()) {
      Take(key, it->get_ref<const std::string&>(), out);
    } else {
      found_.push_back(fmt::format("{} is not a string", key));
    }
  }
  void Add(std::string problem) { found_.push_back(std::move(problem)); }

  // A reading can carry both a state and an error. With a numeric container name and a good image,
  // the image is kept and err says "left empty: io.kubernetes.cri.container-name is not a string".
  StateReading Complete(ContainerState state) const {
    StateReading reading{std::move(state), true, false, {}};
    if (!found_.empty()) reading.err = errors::Errorf("left empty: {}", fmt::join(found_, "; "));
    return reading;
  }

 private:
  std::vector<std::string> found_;
};

// The state is empty here, unlike in Complete. missing marks a state that was not found, as
// opposed to one that could not be read or parsed.
StateReading Incomplete(errors::Error err, bool missing = false) { return {{}, false, missing, std::move(err)}; }

// The annotations object of an OCI runtime config. The rest of the config
// (mounts, the seccomp profile: most of its bytes) is skipped as it is
// parsed, never stored.
Json ConfigAnnotations(std::string_view text) {
  Json config = Json::parse(
      text.begin(), text.end(),
      [](int depth, Json::parse_event_t event, Json& parsed) {
        // Returning false for a key drops it with its value. Depth 1 is the config's own keys, so
        // {"mounts":[],"annotations":{"a":"b"}} keeps only annotations, while the keys inside it,
        // being deeper, all pass.
        return depth != 1 || event != Json::parse_event_t::key || parsed == "annotations";
      },
      false);
  // Malformed text ends up here as a discarded value, and the null returned makes
  // ParseBundleConfig refuse it. A valid config without annotations gives an empty object instead,
  // and so a complete state with empty fields.
  if (!config.is_object()) return Json();
  auto it = config.find("annotations");
  return it == config.end() ? Json::object() : std::move(*it);
}

// A runtime config's state: the sandbox marked by typeKey, the rest of the
// annotations taken by takeRest.
template <typename TakeRest>
StateReading ParseBundleConfig(std::string_view json, const char* typeKey, TakeRest takeRest) {
  const Json annotations = ConfigAnnotations(json);
  if (!annotations.is_object()) return Incomplete(errors::Error("not a JSON runtime config"));
  ContainerState state;
  Problems problems;
  std::string type;
  // The type must be settled before takeRest runs, because the callbacks read state.sandbox. If it
  // is absent or unfit, type stays empty and the state counts as an ordinary container.
  problems.TakeMember(annotations, typeKey, &type);
  state.sandbox = type == "sandbox";
  takeRest(annotations, state, problems);
  return problems.Complete(std::move(state));
}

}  // namespace

StateReading ParseContainerdConfig(std::string_view json) {
  return ParseBundleConfig(json, "io.kubernetes.cri.container-type",
                   [](const Json& annotations, ContainerState& state, Problems& problems) {
                     problems.TakeMember(annotations, "io.kubernetes.cri.sandbox-namespace", &state.namespace_name);
                     problems.TakeMember(annotations, "io.kubernetes.cri.sandbox-name", &state.pod);
                     // A sandbox keeps its namespace and pod name, but its container and image
                     // stay empty.
                     if (state.sandbox) return;
                     problems.TakeMember(annotations, "io.kubernetes.cri.container-name", &state.container);
                     problems.TakeMember(annotations, "io.kubernetes.cri.image-name", &state.image);
                   });
}

StateReading ParseCrioConfig(std::string_view json) {
  return ParseBundleConfig(json, "io.kubernetes.cri-o.ContainerType",
                   [](const Json& annotations, ContainerState& state, Problems& problems) {
                     // The kubelet's labels, which CRI-O keeps as one JSON text.
                     auto text = annotations.find("io.kubernetes.cri-o.Labels");
                     if (text != annotations.end()) {
                       // The labels are JSON inside a JSON string and need a second parse. A value
                       // that is not a string becomes null, and is reported below just like
                       // malformed text.
                       const Json labels = text->is_string() ? ParseJson(text->get_ref<const std::string&>()) : Json();
                       if (labels.is_object()) {
                         problems.TakeMember(labels, "io.kubernetes.pod.namespace", &state.namespace_name);
                         problems.TakeMember(labels, "io.kubernetes.pod.name", &state.pod);
                         if (!state.sandbox) {
                           problems.TakeMember(labels, "io.kubernetes.container.name", &state.container);
                         }
                       } else {
                         problems.Add("io.kubernetes.cri-o.Labels is not a JSON object's text");
                       }
                     }
                     // The image is an annotation of its own, so it is taken even when the labels
                     // are absent or unusable.
                     if (!state.sandbox) problems.TakeMember(annotations, "io.kubernetes.cri-o.ImageName", &state.image);
                   });
}

// One file lists many containers, so the record is searched for by its exact id and the first
// match decides. Records that are not objects, or have no string id, are passed over without an
// error.
StateReading ParsePodmanContainers(std::string_view json, std::string_view id) {
  const Json containers = ParseJson(json);
  if (!containers.is_array()) return Incomplete(errors::Error("not a JSON list of containers"));
  for (const Json& record : containers) {
    if (!record.is_object()) continue;
    auto recordId = record.find("id");
    if (recordId == record.end() || !recordId->is_string() || recordId->get_ref<const std::string&>() != id) continue;
    ContainerState state;
    Problems problems;
    // The name and image as podman was given them (podman inspect's Name
    // and ImageName), which podman keeps in the record's metadata text.
    auto metadataText = record.find("metadata");
    if (metadataText != record.end()) {
      const Json metadata =
          metadataText->is_string() ? ParseJson(metadataText->get_ref<const std::string&>()) : Json();
      if (metadata.is_object()) {
        problems.TakeMember(metadata, "name", &state.container);
        problems.TakeMember(metadata, "image-name", &state.image);
      } else {
        problems.Add("metadata is not a JSON object's text");
      }
    }
    auto names = record.find("names");
    // The fallback when metadata gave no usable name: with names ["web"] and metadata holding only
    // an image-name, the container becomes "web" and the image still comes from metadata.
    if (state.container.empty() && names != record.end() && names->is_array() && !names->empty() &&
        names->front().is_string()) {
      problems.Take("names", names->front().get_ref<const std::string&>(), &state.container);
    }
    return problems.Complete(std::move(state));
  }
  // Container storage records a container before its cgroup exists; a
  // record not there yet is a state not written yet.
  return Incomplete(errors::Errorf("no container {}", id), true);
}

// Splits <namespace>_<pod>_<uid>: "default_web-0_12ab" with uid "12ab" gives "default" and
// "web-0". Both names are filled or both are empty, so a caller need test only one.
PodName ParsePodLogsFolder(std::string_view folder, std::string_view uid) {
  // The size test demands at least one character before "_<uid>", which also keeps the index of
  // the '_' check in range.
  if (uid.empty() || folder.size() <= uid.size() + 1 || !folder.ends_with(uid) ||
      folder[folder.size() - uid.size() - 1] != '_') {
    return {};
  }
  std::string_view rest = folder.substr(0, folder.size() - uid.size() - 1);
  std::size_t split = rest.find('_');
  // Refuses an empty namespace, an empty pod and a second '_', with which the split would be
  // ambiguous: "a_b_c" could be "a" and "b_c" or "a_b" and "c".
  if (split == 0 || split == std::string_view::npos || split + 1 == rest.size() ||
      rest.find('_', split + 1) != std::string_view::npos) {
    return {};
  }
  return {std::string(rest.substr(0, split)), std::string(rest.substr(split + 1))};
}

namespace {

bool FolderExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

template <typename Parse>
StateReading ReadStateFile(const std::string& folder, const std::string& path, Parse parse) {
  // Without the runtime's folder a default reading is returned, with no error added. A file absent
  // from an existing folder is treated differently, as missing.
  if (!FolderExists(folder)) return {};
  // Asking for one byte over the limit tells a file of exactly the maximum size from a larger one,
  // which is refused below instead of being parsed cut short.
  auto [text, err] = files::ReadRegularFile(path, kMaxStateFileSize + 1);
  // errno has to be looked at right after the read, before another call can change it.
  if (err) return Incomplete(err, errno == ENOENT);
  if (text.size() > kMaxStateFileSize) {
    return Incomplete(errors::Errorf("read {}: larger than {} bytes", path, kMaxStateFileSize));
  }
  StateReading reading = parse(text);
  // Only the error is rewrapped; whatever state the parser filled in stays in the reading.
  if (reading.err) reading.err = errors::Error::Wrap(fmt::format("{}: ", path), reading.err);
  return reading;
}

}  // namespace

// For containerd and CRI-O the id becomes a folder name, so it must hold no '/'. ParseCgroupPath
// meets this with 64 hex digits or nothing. Podman's path is the same for all containers, and the
// id selects a record instead.
StateReading ReadContainerState(const StatePaths& paths, Runtime runtime, std::string_view id) {
  const std::string name(id);
  switch (runtime) {
    case Runtime::Containerd:
      return ReadStateFile(paths.containerd, paths.containerd + "/" + name + "/config.json", ParseContainerdConfig);
    case Runtime::Crio:
      return ReadStateFile(paths.crio, paths.crio + "/" + name + "/userdata/config.json", ParseCrioConfig);
    case Runtime::Podman:
      return ReadStateFile(paths.podman, paths.podman + "/containers.json",
                           [id](std::string_view text) { return ParsePodmanContainers(text, id); });
    case Runtime::Docker:
    case Runtime::None:
      break;
  }
  // Nothing to read: the path's labels are all there are.
  return {{}, true, false, {}};
}

StateReading ReadPodLogs(const std::string& folder, std::string_view uid) {
  // The unique_ptr closes the folder on every return below, also from inside the loop.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  // An absent log folder is not an error, but a failure such as denied permission is reported with
  // the folder's path.
  if (!dir) return errno == ENOENT ? StateReading{} : Incomplete(errors::PathError("open", folder, errno));
  while (const dirent* entry = ::readdir(dir.get())) {
    PodName name = ParsePodLogsFolder(entry->d_name, uid);
    // Other pods' folders, "." and ".." all parse to an empty name and are skipped. An empty uid
    // matches no entry.
    if (name.pod.empty()) continue;
    ContainerState state;
    Problems problems;
    problems.Take("namespace", name.namespace_name, &state.namespace_name);
    problems.Take("pod", name.pod, &state.pod);
    StateReading reading = problems.Complete(std::move(state));
    if (reading.err) reading.err = errors::Error::Wrap(fmt::format("{}/{}: ", folder, entry->d_name), reading.err);
    return reading;
  }
  // The folder is there but no entry fits the uid: missing is set and no error is given.
  return Incomplete({}, true);
}

}  // namespace identity
