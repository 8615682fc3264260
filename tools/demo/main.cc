// mirolanta-demo-server [--port N] [--delay-ms N] [--publish-update]
// Serves the demo content site on 127.0.0.1 and prints "origin: http://127.0.0.1:PORT"
// once it accepts connections; runs until it is asked to end (Ctrl-C, a termination request).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "core/stop_requests.h"
#include "demo/server.h"

namespace {

bool parse_count(const char* text, int* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!*text || *end || v < 0 || v > 1000000) return false;
  *out = static_cast<int>(v);
  return true;
}

int usage(const char* why) {
  std::cerr << "mirolanta-demo-server: " << why << "\n"
            << "usage: mirolanta-demo-server [--port N] [--delay-ms N] [--publish-update]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  ml::demo::DemoOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--publish-update") {
      options.published = true;
    } else if ((arg == "--port" || arg == "--delay-ms") && i + 1 < argc) {
      int* target = arg == "--port" ? &port : &options.delay_ms;
      if (!parse_count(argv[++i], target) || port > 65535) return usage(("bad number for " + arg).c_str());
    } else {
      return usage(("unknown argument " + arg).c_str());
    }
  }

  ml::hold_stop_requests();

  ml::demo::DemoServer server(options);
  const int bound = server.bind(port);
  if (bound < 0) {
    std::cerr << "mirolanta-demo-server: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  std::thread serving([&] { server.run(); });
  std::cout << "origin: http://127.0.0.1:" << bound << std::endl;

  ml::wait_for_stop_request();
  server.stop();
  serving.join();
  return 0;
}
