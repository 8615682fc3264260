// A bare loopback HTTP server whose every answer is serve_request, with nothing else
// around it: the floor for the browser mode's content origin in the same wrk run, on
// the same HTTP layer (shell/listen/http_server.h).
// Usage: bench_serve_http <site-dir> <port>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "serve/serve.h"
#include "shell/listen/http_server.h"
#include "shell/listen/loopback.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  static const ml::RouterContext app{argv[1], "http://127.0.0.1"};
  auto listener = ml::bind_http_listener(std::atoi(argv[2]), 256);
  if (!listener) return 1;
  ml::start_http_listener(**listener, [](const ml::ServerRequest& req, ml::RequestBody&) {
    return ml::router_answer(ml::serve_request(app, {req.method, req.target, {}, {}}));
  });
  // Serves until the process is ended.
  std::mutex m;
  std::condition_variable never;
  std::unique_lock<std::mutex> lock(m);
  never.wait(lock, [] { return false; });
  return 0;
}
