/*
 * Fetches the adapter list into a buffer that grows on demand, then walks two nested linked lists,
 * adapters and their unicast addresses, so an adapter with two IPv4 addresses gives two entries of
 * the same name.
 */
#include "core/interfaces.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <vector>

#include "core/utf16.h"

namespace ml {

std::vector<InterfaceAddress> interface_addresses() {
  std::vector<InterfaceAddress> out;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG status = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the two calls: a few tries with the size asked for.
  for (int attempt = 0; attempt < 3 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    // On overflow the call stores the needed byte count in size, which the next round's resize
    // uses.
    status = GetAdaptersAddresses(AF_INET, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  // Three overflows in a row also end here, with an empty result.
  if (status != NO_ERROR) return out;
  // The nodes and their strings lie inside buffer, so it must stay unchanged during the walk.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    const std::string name = a->FriendlyName ? utf8_of(a->FriendlyName) : std::string();
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      if (!u->Address.lpSockaddr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      const auto* in = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
      if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
      out.push_back({name, text});
    }
  }
  return out;
}

}  // namespace ml
