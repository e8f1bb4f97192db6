#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/metrics/identity/path.h"
#include "platform/errors/error.h"

// What the container runtimes and the kubelet keep on disk about a
// container: read when the container first appears, parsed by pure
// functions over the file's text.
namespace identity {

// A state file larger than this is refused whole; a value longer than
// kMaxValueLength (or not valid UTF-8) is left empty.
inline constexpr std::size_t kMaxStateFileSize = 1 << 20;
inline constexpr std::size_t kMaxValueLength = 1024;

struct ContainerState {
  std::string namespace_name;
  std::string pod;
  std::string container;
  std::string image;
  // The pod's sandbox ("pause") container.
  bool sandbox = false;
};

// A parse of text that is not the JSON expected is incomplete, with err set.
// A parse that had to drop a value is complete, with err naming what was
// dropped.
struct StateReading {
  ContainerState state;
  // The state was read and parsed: reading again would give the same.
  bool complete = false;
  // The state file does not exist yet (the runtime may still write it).
  bool missing = false;
  errors::Error err;
};


// A containerd task bundle's config.json (an OCI runtime config).
StateReading ParseContainerdConfig(std::string_view json);
// CRI-O's userdata/config.json (an OCI runtime config).
StateReading ParseCrioConfig(std::string_view json);
// Container storage's containers.json: the record of container id.
StateReading ParsePodmanContainers(std::string_view json, std::string_view id);

// The namespace and pod of a kubelet pod-logs folder named
// "<namespace>_<pod>_<uid>"; both empty unless the name ends in "_<uid>".
// Neither a namespace nor a pod name may hold '_'.
struct PodName {
  std::string namespace_name;
  std::string pod;
};
PodName ParsePodLogsFolder(std::string_view folder, std::string_view uid);

// Where the runtimes' and the kubelet's state lies. A folder that does not
// exist is skipped without an error.
struct StatePaths {
  std::string containerd = "/run/containerd/io.containerd.runtime.v2.task/k8s.io";
  std::string crio = "/run/containers/storage/overlay-containers";
  std::string pod_logs = "/var/log/pods";
  std::string podman = "/var/lib/containers/storage/overlay-containers";
};

// The state of container id (PathIdentity::container_id) of runtime.
StateReading ReadContainerState(const StatePaths& paths, Runtime runtime, std::string_view id);

// The pod of uid from the pod-logs folder's entries; complete when found.
StateReading ReadPodLogs(const std::string& folder, std::string_view uid);

}  // namespace identity
