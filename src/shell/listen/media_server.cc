#include "shell/listen/media_server.h"

#include <string_view>

#include "shell/listen/http_server.h"
#include "shell/listen/loopback.h"

namespace ml {

namespace {
// A media element keeps a connection or two open while it plays; the rest is room for
// connections that idle or trickle, which no longer hold anyone else up.
constexpr std::size_t kMediaConnections = 256;
}  // namespace

struct MediaServer {
  RouterContext router;
  std::string content_base;
  std::string token;
  std::string base;  // "http://127.0.0.1:P/<token>"
  std::shared_ptr<HttpListener> listener;
};

namespace {

ServerResponse answer(const MediaServer& s, const ServerRequest& req, RequestBody&) {
  // Only GET and HEAD are answered; any other request's body stays unread.
  if (req.method != "GET" && req.method != "HEAD") return answer_and_close(404, "not found");
  const std::string prefix = "/" + s.token + "/";
  const std::string given = req.target.substr(0, prefix.size());
  if (!same_token(given, prefix)) {
    ServerResponse res;
    res.status = 404;
    return res;
  }
  SchemeRequest request{"GET", s.content_base + req.target.substr(prefix.size() - 1), {}, {}};
  return answer_range(req, router_answer(serve_request(s.router, request)));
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
  auto listener = bind_http_listener(0, kMediaConnections);
  if (!listener) return Error{"cannot bind the media port: " + listener.error()};
  s->listener = *listener;
  s->base = "http://127.0.0.1:" + std::to_string(http_listener_port(*s->listener)) + "/" + s->token;
  start_http_listener(*s->listener, [raw = s.get()](const ServerRequest& req, RequestBody& body) {
    return answer(*raw, req, body);
  });
  return s;
}

const std::string& media_base(const MediaServer& server) { return server.base; }

void stop_media_server(MediaServer& s) {
  if (s.listener) stop_http_listener(*s.listener);
}

}  // namespace ml
