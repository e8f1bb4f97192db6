/*
 * Takes over listening sockets that a service manager opened, and formats a socket's bound
 * address. TakeActivatedSockets reads and clears the LISTEN_ variables, then walks consecutive
 * descriptors: meant for this process, they are checked and returned; meant for another, the
 * listening ones are closed. A second call finds no LISTEN_FDS and returns an empty list. Since it
 * changes the environment, it must run before other threads use that.
 */
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "platform/http/http.h"

namespace http {
namespace {

// The first descriptor a service manager passes.
constexpr int firstPassedSocket = 3;

bool parseNumber(std::string_view text, long& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit without failing, so the end check is what refuses
  // "3x"; it also accepts a minus sign, hence the test on the value.
  return ec == std::errc() && end == text.data() + text.size() && value >= 0;
}

int intOption(int fd, int level, int name) {
  int value = 0;
  socklen_t length = sizeof value;
  return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
}

errors::Error checkListeningTcp(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  bool tcp = ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
             (address.ss_family == AF_INET || address.ss_family == AF_INET6) &&
             intOption(fd, SOL_SOCKET, SO_TYPE) == SOCK_STREAM;
  // SO_ACCEPTCONN is 1 only after listen(), so a connected or merely bound stream socket is
  // refused; a failed query gives -1 and is refused too.
  if (!tcp || intOption(fd, SOL_SOCKET, SO_ACCEPTCONN) != 1) {
    return errors::Errorf("socket activation: descriptor {} is not a listening TCP socket", fd);
  }
  return {};
}

}  // namespace

errors::Result<std::vector<int>> TakeActivatedSockets(std::vector<int>* closedForOthers) {
  const char* pidText = std::getenv("LISTEN_PID");
  const char* countText = std::getenv("LISTEN_FDS");
  // Copied before the unsetenv calls, which may invalidate what getenv returned; countText is only
  // compared with null afterwards.
  std::string pid = pidText != nullptr ? pidText : "";
  std::string count = countText != nullptr ? countText : "";
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");

  std::vector<int> sockets;
  if (countText == nullptr) return {sockets, {}};
  long n = 0;
  bool counted = parseNumber(count, n) && n <= 65536;
  long pidValue = 0;
  if (!parseNumber(pid, pidValue) || pidValue != ::getpid()) {
    // Meant for another process (a parent that kept its environment): not
    // ours to serve. Yet a listening socket among them would take clients
    // that no one ever accepts, for as long as this process holds it.
    for (int fd = firstPassedSocket; counted && fd < firstPassedSocket + n; ++fd) {
      if (checkListeningTcp(fd)) continue;
      ::close(fd);
      if (closedForOthers != nullptr) closedForOthers->push_back(fd);
    }
    return {sockets, {}};
  }
  if (!counted) {
    return {{}, errors::Errorf("socket activation: LISTEN_FDS=\"{}\" is not a number of sockets", count)};
  }
  // With LISTEN_FDS=2 this visits 3 and 4; one wrong descriptor fails the whole call.
  // Close-on-exec keeps programs executed later from inheriting the sockets.
  for (int fd = firstPassedSocket; fd < firstPassedSocket + n; ++fd) {
    if (auto err = checkListeningTcp(fd)) return {{}, err};
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    sockets.push_back(fd);
  }
  return {sockets, {}};
}

std::string ListeningAddress(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  char text[INET6_ADDRSTRLEN] = "";
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return fmt::format("fd {}", fd);
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, ntohs(in6.sin6_port));
  }
  // Every family but AF_INET6 is read as IPv4, so the caller must pass an IP socket.
  const auto& in = reinterpret_cast<const sockaddr_in&>(address);
  ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(in.sin_port));
}

}  // namespace http
