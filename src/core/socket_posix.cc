// On POSIX systems a listening address is exclusive as it is: SO_REUSEADDR only lets a
// new listener take a port whose earlier connections are still closing.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/socket.h"

namespace ml {

Status make_address_exclusive(std::uintptr_t socket) {
  const int yes = 1;
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0)
    return Error{std::string("cannot set the socket's options: ") + std::strerror(errno),
                 ErrorKind::network};
  return ok_status();
}

SocketWait wait_for_socket(std::uintptr_t socket, bool for_write, int milliseconds) {
  pollfd entry{};
  entry.fd = static_cast<int>(socket);
  entry.events = for_write ? POLLOUT : POLLIN;
  const int n = ::poll(&entry, 1, milliseconds);
  if (n > 0) return SocketWait::ready;  // an error or hang-up too: the next call tells it
  if (n == 0 || errno == EINTR) return SocketWait::timeout;
  return SocketWait::failed;
}

}  // namespace ml
