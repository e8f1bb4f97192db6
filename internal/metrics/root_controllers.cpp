/*
 * Finds which of memory and io are missing from a list of controllers, given as text or read from
 * a root's cgroup.controllers file.
 */
#include "internal/metrics/root_controllers.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace metrics {

std::vector<std::string> UsageControllersLacking(std::string_view controllersText) {
  std::vector<std::string> lacking;
  for (std::string_view wanted : {"memory", "io"}) {
    bool found = false;
    // Each wanted word needs a new stream, as the search for the one before has consumed its
    // words.
    std::istringstream words{std::string(controllersText)};
    for (std::string word; !found && words >> word;) found = word == wanted;
    if (!found) lacking.emplace_back(wanted);
  }
  return lacking;
}

std::vector<std::string> UsageControllersLackingAt(const std::string& root) {
  std::ifstream file(root + "/cgroup.controllers");
  if (!file) return {};
  // One short line: the kernel's few dozen controller names at most.
  std::string text(std::istreambuf_iterator<char>(file), {});
  return UsageControllersLacking(text);
}

}  // namespace metrics
