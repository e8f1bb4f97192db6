#pragma once

// Small fixtures shared by the logger's tests.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/logger/writer.h"

namespace logger::testutil {

// Records every line; fails every write while `fail` is set.
class FakeWriter : public Writer {
 public:
  errors::Result<std::size_t> Write(std::string_view line) override {
    if (fail) return {0, fail};
    lines.emplace_back(line);
    return {line.size(), {}};
  }
  std::vector<std::string> lines;
  errors::Error fail;
};

// A fresh directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "logger_test.XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Sends everything written to a file descriptor (1 or 2) into a temporary
// file until Finish, which puts the descriptor back and returns the text.
class CaptureFd {
 public:
  explicit CaptureFd(int fd) : fd_(fd) {
    fflush(nullptr);
    char pattern[] = "/tmp/logger_capture.XXXXXX";
    file_ = mkstemp(pattern);
    unlink(pattern);
    saved_ = dup(fd_);
    dup2(file_, fd_);
  }
  ~CaptureFd() { Finish(); }
  std::string Finish() {
    if (saved_ < 0) return text_;
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    lseek(file_, 0, SEEK_SET);
    char buf[4096];
    for (ssize_t n; (n = read(file_, buf, sizeof buf)) > 0;) text_.append(buf, static_cast<std::size_t>(n));
    close(file_);
    return text_;
  }

 private:
  int fd_;
  int file_ = -1;
  int saved_ = -1;
  std::string text_;
};

}  // namespace logger::testutil
