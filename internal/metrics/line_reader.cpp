#include "internal/metrics/line_reader.h"

#include <cerrno>
#include <cstring>

namespace metrics {
namespace {

std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

bool LineReader::fill() {
  if (start_ > 0) {
    std::memmove(buf_, buf_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == kBufferSize) {
    err_ = errors::Errorf("read {}: line too long", file_.Path());
    return false;
  }
  ssize_t n = file_.Read(buf_ + end_, kBufferSize - end_);
  if (n < 0) {
    err_ = errors::PathError("read", file_.Path(), errno);
    return false;
  }
  if (n == 0) eof_ = true;
  end_ += static_cast<std::size_t>(n);
  return true;
}

// Up to and including the last line feed buffered (the first with
// lastFeed false), or the rest of the file at its end. False at the end of
// the file or on an error.
bool LineReader::take(std::string_view& text, bool lastFeed) {
  if (err_) return false;
  std::size_t searched = start_;
  while (true) {
    const void* lf = lastFeed ? ::memrchr(buf_ + searched, '\n', end_ - searched)
                              : std::memchr(buf_ + searched, '\n', end_ - searched);
    if (lf != nullptr) {
      std::size_t at = static_cast<const char*>(lf) - buf_;
      text = std::string_view(buf_ + start_, at + 1 - start_);
      start_ = at + 1;
      return true;
    }
    if (eof_) {
      if (start_ == end_) return false;
      text = std::string_view(buf_ + start_, end_ - start_);
      start_ = end_;
      return true;
    }
    std::size_t pending = end_ - start_;
    if (!fill()) return false;
    searched = start_ + pending;
  }
}

bool LineReader::Next(std::string_view& line) {
  if (!take(line, false)) return false;
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  line = dropCR(line);
  return true;
}

bool LineReader::NextLines(std::string_view& lines) { return take(lines, true); }

}  // namespace metrics
