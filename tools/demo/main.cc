// mirolanta-demo-server [--help] [--port N] [--delay-ms N] [--publish-update]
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

// Accepts a whole decimal number from 0 to 1000000 and leaves *out alone on refusal. strtol stops
// at the first character it cannot use, so "12x" fails on *end; empty text would pass as 0 without
// the test of *text. A number too big for long comes back clamped and fails the range test.
bool parse_count(const char* text, int* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!*text || *end || v < 0 || v > 1000000) return false;
  *out = static_cast<int>(v);
  return true;
}

constexpr const char* kUsage =
    "usage: mirolanta-demo-server [--help] [--port N] [--delay-ms N] [--publish-update]\n";

int usage(const char* why) {
  std::cerr << "mirolanta-demo-server: " << why << "\n" << kUsage;
  return 2;
}

int help() {
  std::cout << kUsage
            << "Serves the demo content site on 127.0.0.1 and prints \"origin: http://127.0.0.1:PORT\"\n"
               "once it accepts connections; Ctrl-C ends it.\n\n"
               "  --port N          listen on port N (0, the default: any free port)\n"
               "  --delay-ms N      hold every content answer N milliseconds (default 0)\n"
               "  --publish-update  start with the update already published\n"
               "  --help, -h        print this help and exit\n\n"
               "While it runs:\n"
               "  curl -X POST ORIGIN/_control/publish-update   publishes a changed chapter\n"
               "  curl -X POST 'ORIGIN/_control/delay?ms=700'   changes the delay\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  ml::demo::DemoOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      return help();
    } else if (arg == "--publish-update") {
      options.published = true;
    } else if ((arg == "--port" || arg == "--delay-ms") && i + 1 < argc) {
      int* target = arg == "--port" ? &port : &options.delay_ms;
      // parse_count allows more than a port can hold, so --port 70000 parses and is refused here.
      // The ++i consumes the value; an option given last, without one, ends in the
      // unknown-argument branch.
      if (!parse_count(argv[++i], target) || port > 65535) return usage(("bad number for " + arg).c_str());
    } else {
      return usage(("unknown argument " + arg).c_str());
    }
  }

  ml::hold_stop_requests();

  ml::demo::DemoServer server(options);
  // With port 0 the real port is known only from this result, so the origin line prints bound, not
  // port.
  const int bound = server.bind(port);
  if (bound < 0) {
    std::cerr << "mirolanta-demo-server: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  std::thread serving([&] { server.run(); });
  std::cout << "origin: http://127.0.0.1:" << bound << std::endl;

  ml::wait_for_stop_request();
  // stop() has to come before join(), which waits for run() to return; the join comes before
  // server goes out of scope, because the thread holds it by reference.
  server.stop();
  serving.join();
  return 0;
}
