#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/metrics/cgroup_file.h"
#include "platform/errors/error.h"

namespace metrics {

// Reads a file line by line through one fixed buffer. A line ends
// at a line feed (a carriage return before it is dropped); a last line
// without one counts. A line longer than the buffer allows stops the reader
// with an error, as does a read error.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 65536;
  // Bytes after the buffered text that may be read, for parsers that read
  // it a block at a time.
  static constexpr std::size_t kSlack = 64;

  explicit LineReader(CgroupFile& file) : file_(file) {}

  // False at the end of the file or on an error (see Err).
  bool Next(std::string_view& line);
  // Like Next, but every complete line buffered at once, line feeds and
  // carriage returns kept: for parsers that split lines as they go.
  bool NextLines(std::string_view& lines);
  // Empty at a clean end of the file.
  const errors::Error& Err() const { return err_; }

 private:
  bool fill();
  bool take(std::string_view& text, bool lastFeed);

  CgroupFile& file_;
  errors::Error err_;
  bool eof_ = false;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  char buf_[kBufferSize + kSlack];
};

}  // namespace metrics
