/*
 * Takes one source from its file to its samples. collectSource either streams the opened file to
 * the source's function or has readText load the text into a slot and parses that; the parser
 * calls Emit, which puts the labels together and passes each value to the family's metric. A
 * shared slot keeps its text or its error for later sources of the cgroup, while a scratch slot is
 * overwritten by the next one. Files are opened relative to their hierarchy's folder where that is
 * open, and by whole path otherwise.
 */
#include "internal/metrics/sources.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/metrics/parsers.h"

namespace metrics {

HierarchyFolders::HierarchyFolders(std::string_view root, Layout layout) {
  std::string path;
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    fds_[i] = -1;
    // Index 0 is the unified root and the rest are v1's, so one layout's folders are opened and
    // the others stay at -1, which Of returns and the destructor skips.
    if ((i == 0) != (layout == Layout::Unified)) continue;
    path.assign(root);
    path += kNames[i];
    do {
      fds_[i] = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fds_[i] < 0 && errno == EINTR);
  }
}

HierarchyFolders::~HierarchyFolders() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void Emit::operator()(std::size_t f, double value, std::initializer_list<std::string_view> parserLabels) const {
  const Family& family = families[f];
  constexpr std::size_t kMaxLabels = 8;
  std::string_view values[kMaxLabels];
  const std::string_view* given = parserLabels.begin();
  std::size_t n = 0;
  for (LabelFrom from : family.labels) {
    switch (from) {
      case LabelFrom::Cgroup:
        values[n++] = where.label;
        break;
      case LabelFrom::Controller:
        values[n++] = controller;
        break;
      case LabelFrom::Parser:
        // Labels that the parser left out become empty strings, so the number of values still fits
        // the family.
        values[n++] = given != parserLabels.end() ? *given++ : std::string_view();
        break;
    }
  }
  family.metric->collect(sink, std::span<const std::string_view>(values, n), value);
}

const std::string& pathOf(const Where& where, const Source& source, bool also) {
  // Each file is read whole before the next one's path is built; the
  // second file has a buffer of its own, as both are open together.
  thread_local std::string paths[2];
  std::string& path = paths[also ? 1 : 0];
  // Only the first file can be host-wide; the second is the cgroup's even for a host source.
  if (source.host && !also) {
    path.assign(where.procRoot);
  } else {
    path.assign(where.root);
    path += source.hierarchy;
    // The root cgroup adds nothing, as its "/" would double the slash appended below.
    if (where.cgroup != "/") path += where.cgroup;
  }
  path += '/';
  path += also ? source.alsoFile : source.file;
  return path;
}

const std::string& Emit::Path() const { return pathOf(where, source, false); }
const std::string& Emit::AlsoPath() const { return pathOf(where, source, true); }

namespace {

// A file of a source opened by the path pathOf built, relative to the
// source's hierarchy folder where that is open.
CgroupFile openFile(const Where& where, const Source& source, bool also) {
  const std::string& path = pathOf(where, source, also);
  // A host file is not under the hierarchies, so it goes by its whole path. Otherwise, with root
  // "/sys/fs/cgroup" and hierarchy "/memory", the relative part starts at 14 + 7 + 1 = 22.
  const int at = where.folders != nullptr && !(source.host && !also) ? where.folders->Of(source.hierarchy) : -1;
  if (at < 0) return CgroupFile(path);
  // The folder's path and the slash after it.
  return CgroupFile(path, at, where.root.size() + source.hierarchy.size() + 1);
}

}  // namespace

// The returned view points into buffer and holds only until buffer is next read into or resized.
errors::Result<std::string_view> readWhole(CgroupFile& file, std::vector<char>& buffer) {
  if (buffer.empty()) buffer.resize(4 << 10);
  const std::string& path = file.Path();
  std::size_t used = 0;
  while (true) {
    if (used == buffer.size()) {
      // One byte past the limit tells a file of exactly the limit from a longer one.
      if (used > kMaxStatFileSize) return {{}, errors::Errorf("read {}: longer than {} bytes", path, kMaxStatFileSize)};
      buffer.resize(std::min(buffer.size() * 2, kMaxStatFileSize + 1));
    }
    // A read may return less than was asked for, so only a read of 0 bytes ends the file.
    ssize_t n = file.Read(buffer.data() + used, buffer.size() - used);
    if (n < 0) return {{}, errors::PathError("read", path, errno)};
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > kMaxStatFileSize) return {{}, errors::Errorf("read {}: longer than {} bytes", path, kMaxStatFileSize)};
  return {std::string_view(buffer.data(), used), {}};
}

FileText& readText(FileText& slot, std::uint8_t index, const Where& where, const Source& source, bool also) {
  // The flag is set before the attempt, so a failed read is remembered too and later sources get
  // the same error. It must be cleared before the next cgroup, or that one would get this one's
  // text.
  if (index >= kFirstShared) {
    if (slot.read) return slot;
    slot.read = true;
  }
  CgroupFile file = openFile(where, source, also);
  if (!file.Opened()) {
    slot.text = {};
    slot.errnum = file.OpenError();
    slot.err = errors::PathError("open", file.Path(), slot.errnum);
    return slot;
  }
  auto [text, err] = readWhole(file, slot.buffer);
  slot.text = text;
  // Assigned on success as well, which clears an error left by the slot's previous file.
  slot.err = std::move(err);
  slot.errnum = file.ReadError();
  return slot;
}

Failure collectSource(const Emit& emit, TextSlots slots, FileText* texts) {
  const Source& source = emit.source;
  const Where& where = emit.where;
  // A streamed source uses no slot, so its file is never held whole here.
  if (source.collect.stream != nullptr) {
    CgroupFile file = openFile(where, source, false);
    if (!file.Opened()) return {errors::PathError("open", file.Path(), file.OpenError()), file.OpenError()};
    errors::Error err = source.collect.stream(file, emit);
    return {std::move(err), file.ReadError()};
  }
  const FileText& text = readText(texts[slots.file], slots.file, where, source, false);
  if (text.err) return {text.err, text.errnum};
  if (!source.alsoFile.empty()) {
    const FileText& also = readText(texts[slots.also], slots.also, where, source, true);
    if (also.err) return {also.err, also.errnum, true};
    // emit is const, so the second text goes into a copy, which refers to the same sink and
    // families.
    Emit withAlso = emit;
    withAlso.alsoText = also.text;
    return {source.collect.parse(text.text, withAlso)};
  }
  // A parse error leaves errnum at 0, which tells it from a failed open or read.
  return {source.collect.parse(text.text, emit)};
}

}  // namespace metrics
