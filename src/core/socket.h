#pragma once
// The one socket option whose meaning differs between the platforms (socket_posix.cc,
// socket_windows.cc); the sockets themselves are the portable ones of the listeners.
#include <cstdint>

#include "core/result.h"

namespace ml {

// For a listening socket, opened and not yet bound: while it listens, no other socket
// can bind its address, whatever options that one sets. On POSIX systems a port whose
// earlier connections are still closing can also be bound again at once.
// `socket` is the platform's handle (a descriptor, a SOCKET).
// Error: ErrorKind::network with the system's text.
Status make_address_exclusive(std::uintptr_t socket);

}  // namespace ml
