// A bare loopback HTTP server whose every answer is serve_request, with nothing else
// around it: the floor for the browser mode's content origin in the same wrk run.
// Usage: bench_serve_http <site-dir> <port>
#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "serve/serve.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  static const ml::RouterContext app{argv[1], "http://127.0.0.1"};
  httplib::Server server;
  server.set_tcp_nodelay(true);  // without it, Nagle and delayed ACKs cost ~40 ms per answer
  auto handle = [](const httplib::Request& req, httplib::Response& res) {
    ml::SchemeResponse r = ml::serve_request(app, {req.method, req.target, {}, req.body});
    res.status = r.status;
    for (size_t i = 1; i < r.headers.size(); ++i) res.set_header(r.headers[i].first, r.headers[i].second);
    const std::string type = r.headers.empty() ? "" : r.headers[0].second;
    if (r.file && r.file->size() > 0) {
      // A file goes out in pieces as the socket takes them, as in the content origin.
      auto piece = std::make_shared<std::vector<char>>(ml::kBodyPiece);
      res.set_content_provider(
          r.file->size(), type,
          [file = r.file, piece](size_t offset, size_t length, httplib::DataSink& sink) {
            auto n = file->read_at(offset, piece->data(), std::min(length, piece->size()));
            return n && *n > 0 && sink.write(piece->data(), *n);
          });
      return;
    }
    // Moved, not copied: Response::set_content takes a const reference and copies.
    res.body = std::move(r.body);
    res.set_header("Content-Type", type);
  };
  server.Get(".*", handle);
  server.Post(".*", handle);
  return server.listen("127.0.0.1", std::atoi(argv[2])) ? 0 : 1;
}
