#include "platform/errors/error.h"

#include <cctype>
#include <cstring>

namespace errors {

std::string SystemText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // Keep acronyms ("I/O error") but lower a capitalised first word.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  return Errorf("{} {}: {}", op, path, SystemText(errnum));
}

}  // namespace errors
