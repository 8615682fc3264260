// On Windows SO_REUSEADDR would let another socket take over a bound address, and even
// without it a socket that sets it could; the exclusive option forbids both.
#include <winsock2.h>

#include "core/socket.h"

namespace ml {

Status make_address_exclusive(std::uintptr_t socket) {
  const BOOL yes = TRUE;
  if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&yes), sizeof yes) != 0)
    return Error{"cannot set the socket's options: error " + std::to_string(::WSAGetLastError()),
                 ErrorKind::network};
  return ok_status();
}

SocketWait wait_for_socket(std::uintptr_t socket, bool for_write, int milliseconds) {
  // One socket only, so select's set never overflows; a failed connection shows in the
  // error set.
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(static_cast<SOCKET>(socket), &ready);
  FD_SET(static_cast<SOCKET>(socket), &failed);
  timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
  const int n = ::select(0, for_write ? nullptr : &ready, for_write ? &ready : nullptr, &failed, &limit);
  if (n > 0) return SocketWait::ready;
  if (n == 0) return SocketWait::timeout;
  return SocketWait::failed;
}

}  // namespace ml
