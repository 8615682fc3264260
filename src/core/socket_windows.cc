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

}  // namespace ml
