#pragma once

#include <cstddef>
#include <string>

#include "platform/errors/error.h"

// Opening files whose path an operator, or someone else with write access
// to a folder, chooses: the open never blocks (a FIFO without a peer, a
// device), and a caller says what it is prepared to find there.
namespace files {

enum class Accept {
  // Whatever the path leads to; a FIFO without a writer then reads as empty.
  Anything,
  // A regular file, also at the end of symlinks (mounted secrets are
  // symlink chains).
  RegularFile,
  // A regular file that is not a symlink and has no other name: a file the
  // service writes to must not lead it to a file somewhere else.
  OwnRegularFile,
};

// Opens path with flags (O_CLOEXEC is added) and hands back a blocking
// descriptor for the caller to close. Errors read "open <path>: <reason>",
// the reasons of refused files included. On an error errno is open(2)'s,
// or 0 when the file opened but was refused, for callers that must report
// a system error in their own words.
errors::Result<int> Open(const std::string& path, int flags, Accept accept);

// The bytes of fd up to its end or limit, whichever comes first. A caller
// that must tell a file over its bound asks for one byte more. Errors read
// "read <path>: <reason>".
errors::Result<std::string> ReadUpTo(int fd, const std::string& path, std::size_t limit);

// A regular file's bytes (Accept::RegularFile), up to limit.
errors::Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit);

}  // namespace files
