// The option parser with "@" files. The input is split at NUL bytes: the
// first part holds the arguments, one a line; part N is the file "fN" in a
// scratch folder, so arguments such as "@f1" (and lines of f1 naming "@f2",
// or "@f1" again) reach the file reader and its budgets. Every "/" becomes
// "_" and every line starting with "@" is pointed into that folder, so that
// no argument names a file outside it (a terminal or a device would block or
// flood the run).

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flags/flags.h"

namespace {

constexpr std::size_t kMaxFiles = 4;

// Kept in a plain array: the clean-up at exit runs after static strings are gone.
char scratch[] = "/tmp/cellwarden-fuzz-flags.XXXXXX";

void removeScratchFolder() {
  for (std::size_t i = 1; i <= kMaxFiles; ++i) unlink((std::string(scratch) + "/f" + std::to_string(i)).c_str());
  rmdir(scratch);
}

std::string scratchFolder() {
  static const bool made = [] {
    if (mkdtemp(scratch) == nullptr) std::abort();
    std::atexit(removeScratchFolder);
    return true;
  }();
  (void)made;
  return std::string(scratch) + "/";
}

// "@name" becomes "@<scratch folder>/name"; other lines stay as they are.
std::string inScratchFolder(std::string_view line) {
  if (line.size() < 2 || line[0] != '@') return std::string(line);
  return "@" + scratchFolder() + std::string(line.substr(1));
}

void writeFile(const std::string& name, std::string_view content) {
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (char& c : text) c = c == '/' ? '_' : c;
  std::string_view input = text;
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t end = input.find('\0');
    parts.push_back(input.substr(0, end));
    if (end == std::string_view::npos || parts.size() > kMaxFiles) break;
    input.remove_prefix(end + 1);
  }
  for (std::size_t i = 1; i <= kMaxFiles; ++i) {
    const std::string name = scratchFolder() + "f" + std::to_string(i);
    if (i < parts.size()) {
      std::string content;
      std::string_view rest = parts[i];
      for (;;) {
        const std::size_t end = rest.find('\n');
        content += inScratchFolder(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        content += '\n';
        rest.remove_prefix(end + 1);
      }
      writeFile(name, content);
    } else {
      unlink(name.c_str());
    }
  }
  std::vector<std::string> args;
  std::string_view lines = parts[0];
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    args.push_back(inScratchFolder(lines.substr(0, end)));
    if (end == std::string_view::npos) break;
    lines.remove_prefix(end + 1);
  }

  flags::Application app("cellwarden");
  app.HelpFlag().Short('h');
  app.Flag("config", "Configuration file").Short('c').Default("/etc/cellwarden.yaml").String();
  app.Flag("use_ratelimit", "Limit the scrape rate").Bool();
  app.Flag("rate_limit_interval", "Interval").Default("1s").Duration();
  app.Flag("rate_limit_size", "Requests per interval").Default("100").Int64();
  app.Flag("secret", "Not shown").Hidden().String();
  flags::Environment environment;
  environment.columns = "80";
  (void)app.Evaluate(args, environment);
  return 0;
}
