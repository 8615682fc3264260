#pragma once
// The socket calls whose form differs between the platforms (socket_posix.cc,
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

enum class SocketWait { ready, timeout, failed };

// Waits up to `milliseconds` for `socket` to have bytes to read (or its end, or an error)
// or, `for_write`, room to write; ready as soon as it has.
SocketWait wait_for_socket(std::uintptr_t socket, bool for_write, int milliseconds);

}  // namespace ml
