#pragma once

#include <string>
#include <string_view>

// What a cgroup's path alone says about who runs in it: the systemd unit,
// the container's ID and the Kubernetes pod's UID, as the runtimes and the
// kubelet name the folders they create.
namespace identity {

// Whose state on disk describes a container ID.
enum class Runtime {
  None,
  Containerd,  // cri-containerd-<id>.scope, and the kubelet's cgroupfs folders
  Crio,        // crio-<id>.scope (systemd), crio-<id> (cgroupfs)
  Docker,      // docker-<id>.scope: its state is not read
  Podman,      // libpod-<id>.scope (systemd), libpod-<id> (cgroupfs)
};

struct PathIdentity {
  // The nearest segment, walking up, that names a systemd unit; as written.
  std::string_view unit;
  // 64 lower-case hex digits, or empty: safe to put in a file path.
  std::string_view container_id;
  Runtime runtime = Runtime::None;
  // With '-' where the systemd driver wrote '_'; hex digits and '-' only.
  std::string pod_uid;
};

// path starts with '/' and names a folder below the hierarchy's root.
PathIdentity ParseCgroupPath(std::string_view path);

}  // namespace identity
