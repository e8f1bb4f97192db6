#include "pkg/logger/output.h"

#include <errno.h>
#include <unistd.h>

#include "pkg/logger/logger.h"

namespace logger::detail {

void PrintAndLog(std::string_view text) {
  // Standard output may be closed or a pipe nobody reads any more; the text
  // is then lost, but the logged copy below still goes out.
  for (std::string_view rest = text; !rest.empty();) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  Printf("{}", text);
}

}  // namespace logger::detail
