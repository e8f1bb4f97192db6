#include "pkg/logger/output.h"

#include "pkg/logger/logger.h"
#include "platform/text/text.h"

namespace logger::detail {

void PrintAndLog(std::string_view line) {
  // Standard output may be closed or a pipe nobody reads any more; the text
  // is then lost, but the logged copy below still goes out.
  text::PrintStdout(line);
  Printf("{}", line);
}

}  // namespace logger::detail
