// The option parser with "@" files. The input is split at NUL bytes: the
// first part holds the arguments, one a line; part N is the file "fN" in a
// scratch folder, so arguments such as "@f1" (and lines of f1 naming "@f2",
// or "@f1" again) reach the file reader and its budgets. Every "/" becomes
// "_", so that no argument names a file outside that folder (a terminal or
// a device would block or flood the run).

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

// The scratch folder becomes the working directory, so "@f1" names f1 there.
void enterScratchFolder() {
  static bool entered = false;
  if (entered) return;
  char pattern[] = "/tmp/cellwarden-fuzz-flags.XXXXXX";
  if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) std::abort();
  entered = true;
}

void writeFile(const std::string& name, std::string_view content) {
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  enterScratchFolder();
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
    const std::string name = "f" + std::to_string(i);
    if (i < parts.size()) {
      writeFile(name, parts[i]);
    } else {
      unlink(name.c_str());
    }
  }
  std::vector<std::string> args;
  std::string_view lines = parts[0];
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    args.emplace_back(lines.substr(0, end));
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
