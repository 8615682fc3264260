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

// Waited for through an event the socket signals (WSAEventSelect), not through select:
// Wine's server can fail an assertion in completing a select's poll, and stop, which a
// listener that waits in slices of 50 ms meets now and then. The
// events are recorded at once when the socket is already ready, and the socket is left
// non-blocking, as every socket that waits here already is.
SocketWait wait_for_socket(std::uintptr_t socket, bool for_write, int milliseconds) {
  const SOCKET s = static_cast<SOCKET>(socket);
  const WSAEVENT event = ::WSACreateEvent();
  if (event == WSA_INVALID_EVENT) return SocketWait::failed;
  const long wanted = (for_write ? FD_WRITE | FD_CONNECT : FD_READ | FD_ACCEPT) | FD_CLOSE;
  SocketWait outcome = SocketWait::failed;
  if (::WSAEventSelect(s, event, wanted) == 0) {
    const DWORD waited = ::WSAWaitForMultipleEvents(1, &event, FALSE, static_cast<DWORD>(milliseconds), FALSE);
    if (waited == WSA_WAIT_EVENT_0) outcome = SocketWait::ready;
    else if (waited == WSA_WAIT_TIMEOUT) outcome = SocketWait::timeout;
    WSANETWORKEVENTS seen{};
    (void)::WSAEnumNetworkEvents(s, event, &seen);
    (void)::WSAEventSelect(s, nullptr, 0);
  }
  ::WSACloseEvent(event);
  return outcome;
}

}  // namespace ml
