#include "shell/web/media_server.h"

#include <httplib.h>

#include <atomic>
#include <thread>

#include "shell/web/loopback.h"

namespace ml {

namespace {
// A media element keeps a connection or two open while it plays; a few elements at once.
constexpr std::size_t kMediaThreads = 8;
}  // namespace

struct MediaServer {
  RouterContext router;
  std::string content_base;
  std::string token;
  std::string base;  // "http://127.0.0.1:P/<token>"
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> ended{false};
};

namespace {

// httplib parses a Range header into `ranges` before routing and cuts any answer whose
// request still has some; the handler's `const Request&` refers to the listener's own
// non-const request object.
void drop_ranges(const httplib::Request& req) { const_cast<httplib::Request&>(req).ranges.clear(); }

void answer(const MediaServer& s, const httplib::Request& req, httplib::Response& res) {
  const std::string prefix = "/" + s.token + "/";
  const std::string given = req.target.substr(0, prefix.size());
  if (!same_token(given, prefix)) {
    drop_ranges(req);
    res.status = 404;
    return;
  }
  SchemeRequest request{"GET", s.content_base + req.target.substr(prefix.size() - 1), {}, {}};
  SchemeResponse response = serve_request(s.router, request);
  const std::string content_type = take_headers(res, response);
  if (response.status == 200 && response.file && response.file->size() > 0) {
    // A file answers a byte range with just those bytes (httplib cuts the body and
    // names the range); the whole file without one.
    res.status = req.ranges.empty() ? 200 : 206;
    res.set_header("Accept-Ranges", "bytes");
    send_file(res, std::move(response.file), content_type);
    return;
  }
  drop_ranges(req);
  res.status = response.status;
  res.body = std::move(response.body);
  res.set_header("Content-Type", content_type);
}

}  // namespace

Result<std::shared_ptr<MediaServer>> start_media_server(const RouterContext& router,
                                                        std::string content_base) {
  auto s = std::make_shared<MediaServer>();
  s->router = router;
  s->content_base = std::move(content_base);
  auto token = make_token();
  if (!token) return Error{token.error()};
  s->token = *token;
  s->server.new_task_queue = [] { return new httplib::ThreadPool(kMediaThreads); };
  s->server.set_tcp_nodelay(true);
  const int port = s->server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return Error{"cannot bind the media port"};
  s->base = "http://127.0.0.1:" + std::to_string(port) + "/" + s->token;
  MediaServer* raw = s.get();
  s->server.Get(".*", [raw](const httplib::Request& req, httplib::Response& res) { answer(*raw, req, res); });
  s->thread = std::thread([raw] {
    raw->server.listen_after_bind();
    raw->ended = true;
  });
  return s;
}

const std::string& media_base(const MediaServer& server) { return server.base; }

void stop_media_server(MediaServer& s) {
  if (s.thread.joinable()) {
    stop_listener(s.server, s.ended);
    s.thread.join();
  }
}

}  // namespace ml
