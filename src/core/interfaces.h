#pragma once
// The computer's own network addresses (interfaces_posix.cc, interfaces_windows.cc):
// where the phones of a class reach the class server.
#include <string>
#include <vector>

namespace ml {

struct InterfaceAddress {
  std::string name;     // the interface's name as the system gives it: "wlan0", "Wi-Fi"
  std::string address;  // dotted IPv4: "192.168.1.20"
  bool operator==(const InterfaceAddress&) const = default;
};

// The IPv4 addresses of the interfaces that are up, loopback left out, in the order
// the system lists them. Empty when there are none or the system cannot tell.
std::vector<InterfaceAddress> interface_addresses();

}  // namespace ml
