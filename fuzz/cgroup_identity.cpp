// The identity parsers: the first byte picks a parser, the rest is its
// input. What a parse keeps must be a fit label value, and a container ID
// taken from a path must be safe to put in a file path.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/metrics/identity/path.h"
#include "internal/metrics/identity/state.h"

namespace {

void checkValue(const std::string& value) {
  if (value.size() > identity::kMaxValueLength) std::abort();
}

void checkState(const identity::StateReading& reading) {
  const identity::ContainerState& s = reading.state;
  for (const std::string* value : {&s.namespace_name, &s.pod, &s.container, &s.image}) checkValue(*value);
  if (!reading.complete && (!s.namespace_name.empty() || !s.container.empty())) std::abort();
  if (s.sandbox && (!s.container.empty() || !s.image.empty())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      identity::PathIdentity id = identity::ParseCgroupPath(input);
      if (!id.container_id.empty() && (id.container_id.size() != 64 ||
                                       id.container_id.find_first_not_of("0123456789abcdef") != std::string::npos)) {
        std::abort();
      }
      if (id.pod_uid.find_first_not_of("0123456789abcdef-") != std::string::npos) std::abort();
      if (!id.unit.empty() && input.find(id.unit) == std::string_view::npos) std::abort();
      break;
    }
    case 1:
      checkState(identity::ParseContainerdConfig(input));
      break;
    case 2:
      checkState(identity::ParseCrioConfig(input));
      break;
    case 3:
      checkState(identity::ParsePodmanContainers(input, std::string(64, 'a')));
      break;
    case 4: {
      identity::PodName name = identity::ParsePodLogsFolder(input, "6f1c2e3a-1b2c-4d5e-8f90-123456789abc");
      if (name.namespace_name.find('_') != std::string::npos || name.pod.find('_') != std::string::npos) std::abort();
      break;
    }
  }
  return 0;
}
