#include "shell/web/web_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "serve/serve.h"
#include "shell/bridge/bridge.h"
#include "shell/embed/pages.h"
#include "shell/listen/loopback.h"

namespace ml {

namespace {

constexpr const char* kLoopback = "127.0.0.1";
// Event streams hold a connection each for as long as the page is open, and commands
// may wait on the library lock; connections that idle or trickle hold up no one else.
constexpr std::size_t kAppConnections = 256;
constexpr std::size_t kContentConnections = 256;
// A stream whose reader stopped reading is dropped rather than queued without end.
constexpr std::size_t kMaxQueued = 4096;
constexpr auto kKeepAlive = std::chrono::seconds(15);

struct Subscriber {
  std::deque<std::string> queue;
  bool dropped = false;
};

struct EventHub {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Subscriber>> subscribers;
  bool stopping = false;
};

}  // namespace

struct WebServer {
  WebAddresses addresses;
  httplib::Server app_server;
  httplib::Server content_server;
  std::thread app_thread;
  std::thread content_thread;
  // Set once each listener's loop has returned.
  std::atomic<bool> app_ended{false};
  std::atomic<bool> content_ended{false};
  EventHub hub;
  // Commands run on the listener's own threads, which wait for their answer: the
  // bridge's pool and UI thread are the delivering thread itself.
  Bridge bridge;
  bool started = false;
};

namespace {

// The names under which the page reaches the app listener.
bool own_host(const WebServer& s, const std::string& host) {
  const std::string port = std::to_string(s.addresses.app_port);
  return host == "127.0.0.1:" + port || host == "localhost:" + port;
}

// A bridge request is allowed only with the token, a Host naming this listener and
// either no Origin (a non-browser client that knows the token) or this origin.
bool allowed(const WebServer& s, const httplib::Request& req, const std::string& token) {
  if (!same_token(token, s.addresses.token)) return false;
  if (!own_host(s, req.get_header_value("Host"))) return false;
  if (req.has_header("Origin")) {
    const std::string origin = req.get_header_value("Origin");
    if (origin.rfind("http://", 0) != 0 || !own_host(s, origin.substr(7))) return false;
  }
  return true;
}

void forbid(httplib::Response& res) {
  res.status = 403;
  res.set_content("forbidden", "text/plain; charset=utf-8");
}

void run_here(std::function<void()> task) { task(); }

void write_reply(httplib::Response& res, const BridgeReply& reply) {
  switch (reply.kind) {
    case ReplyKind::ok:
      res.set_content(reply.text, "application/json");
      return;
    case ReplyKind::refused:
      return forbid(res);
    case ReplyKind::malformed:
      res.status = 400;
      break;
    case ReplyKind::failed:
      res.status = 500;
      break;
  }
  res.set_content(reply.text, "text/plain; charset=utf-8");
}

// The status for a body that could not be taken.
int body_refusal(const Error& why) { return why.kind == ErrorKind::bad_argument ? 413 : 400; }

// Where the call came from is settled on its headers alone; the body is read only for a
// call from the application's page, and only up to the limit. A refused call leaves it
// unread and closes the connection.
void handle_command(WebServer& s, const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader) {
  res.set_header("Cache-Control", "no-store");
  std::optional<Error> unread;
  deliver_call(s.bridge,
               {[&] { return allowed(s, req, req.get_header_value("x-mirolanta-token")); },
                [&]() -> Result<BridgeCall> {
                  auto body = read_body(req, reader, kMaxRequestBody);
                  if (!body) {
                    unread = body.failure();
                    return body.failure();
                  }
                  return read_call_parts(req.matches[1], *body);
                },
                [&](const BridgeReply& reply) {
                  try {
                    if (reply.kind == ReplyKind::refused)
                      return answer_and_close(req, res, 403, "forbidden");
                    if (unread) return answer_and_close(req, res, body_refusal(*unread), unread->text);
                    write_reply(res, reply);
                  } catch (...) {
                  }
                }});
}

// The page's debug lines reach standard error only through here, checked as commands are.
void handle_log(const WebServer& s, const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader) {
  res.set_header("Cache-Control", "no-store");
  if (!allowed(s, req, req.get_header_value("x-mirolanta-token")))
    return answer_and_close(req, res, 403, "forbidden");
  auto body = read_body(req, reader, kMaxRequestBody);
  if (!body) return answer_and_close(req, res, body_refusal(body.failure()), body.error());
  write_page_log(*body);
  res.status = 204;
}

// No other path of the app listener takes a body.
void refuse_body(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader&) {
  answer_and_close(req, res, 404, "not found");
}

void handle_events(WebServer& s, const httplib::Request& req, httplib::Response& res) {
  if (!allowed(s, req, req.get_param_value("token"))) return forbid(res);
  auto sub = std::make_shared<Subscriber>();
  {
    std::lock_guard<std::mutex> l(s.hub.m);
    s.hub.subscribers.push_back(sub);
  }
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "text/event-stream",
      [&s, sub](std::size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          static const std::string hello = "retry: 2000\n\n";
          return sink.write(hello.data(), hello.size());
        }
        std::string chunk;
        {
          std::unique_lock<std::mutex> l(s.hub.m);
          s.hub.cv.wait_for(l, kKeepAlive, [&] {
            return s.hub.stopping || sub->dropped || !sub->queue.empty();
          });
          if (s.hub.stopping || sub->dropped) {
            l.unlock();
            sink.done();
            return true;
          }
          if (sub->queue.empty()) chunk = ": keep-alive\n\n";
          for (auto& line : sub->queue) chunk += line;
          sub->queue.clear();
        }
        return sink.write(chunk.data(), chunk.size());
      },
      [&s, sub](bool) {
        std::lock_guard<std::mutex> l(s.hub.m);
        std::erase(s.hub.subscribers, sub);
      });
}

void handle_page(const httplib::Request& req, httplib::Response& res) {
  res.set_header("Cache-Control", "no-cache");
  if (req.path == "/_bridge.js") {
    res.set_content(kWebBridgeScript, "text/javascript; charset=utf-8");
    return;
  }
  auto page = lookup_page(req.path);
  if (!page) {
    res.status = 404;
    res.set_content("not found", "text/plain; charset=utf-8");
    return;
  }
  if (page->content_type.rfind("text/html", 0) == 0) page->bytes = inject_bridge_tag(page->bytes);
  res.set_content(page->bytes, page->content_type);
}

// The router ignores Range and answers with the whole file and its own status, so the
// listener must not cut the body to the requested bytes.
void handle_content(const WebServer& s, const AppState& app, const httplib::Request& req,
                    httplib::Response& res) {
  drop_ranges(req);
  SchemeRequest request{req.method, s.addresses.content_origin + req.target, {}, req.body};
  for (const auto& [name, value] : req.headers) request.headers.emplace_back(name, value);
  SchemeResponse response = serve_request(app, request);
  res.status = response.status;
  const std::string content_type = take_headers(res, response);
  if (response.file && response.file->size() > 0) {
    send_file(res, std::move(response.file), content_type);
    return;
  }
  // The body moves into the answer: Response::set_content would copy it.
  res.body = std::move(response.body);
  res.set_header("Content-Type", content_type);
}

// The router takes no request body here: a debug line, the one it reads, comes only
// through the app listener. A body up to the limit is read and dropped, so that the
// connection stays usable; a longer one is refused unread.
void handle_content_with_body(const WebServer& s, const AppState& app, const httplib::Request& req,
                              httplib::Response& res, const httplib::ContentReader& reader) {
  auto body = read_body(req, reader, kMaxRequestBody);
  if (!body) return answer_and_close(req, res, body_refusal(body.failure()), body.error());
  handle_content(s, app, req, res);
}

}  // namespace

std::string inject_bridge_tag(std::string_view html) {
  static constexpr std::string_view tag = "<script src=\"/_bridge.js\"></script>";
  std::string text(html);
  // The first "<head" that opens the head element, not "<header".
  for (std::size_t at = text.find("<head"); at != std::string::npos;
       at = text.find("<head", at + 1)) {
    const char next = at + 5 < text.size() ? text[at + 5] : '\0';
    if (next != '>' && next != ' ' && next != '\t' && next != '\n' && next != '\r') continue;
    const std::size_t end = text.find('>', at);
    if (end == std::string::npos) break;
    text.insert(end + 1, tag);
    return text;
  }
  return std::string(tag) + text;
}

Result<std::shared_ptr<WebServer>> bind_web(const WebOptions& options) {
  auto s = std::make_shared<WebServer>();
  s->bridge.run_pooled = run_here;
  s->bridge.post_to_ui = run_here;
  s->bridge.push_event = [hub = &s->hub](std::string message) {
    const std::string line = "data: " + message + "\n\n";
    std::lock_guard<std::mutex> l(hub->m);
    for (auto& sub : hub->subscribers) {
      if (sub->queue.size() >= kMaxQueued) sub->dropped = true;
      if (!sub->dropped) sub->queue.push_back(line);
    }
    hub->cv.notify_all();
  };
  auto token = make_token();
  if (!token) return Error{token.error()};
  s->addresses.token = *token;
  auto bind = [](httplib::Server& server, int port, std::size_t connections,
                 const char* what) -> Result<int> {
    if (port < 0 || port > 65535) return Error{std::string("bad ") + what + " port"};
    const int bound = bind_listener(server, port, connections);
    if (bound > 0) return bound;
    if (port == 0) return Error{std::string("cannot bind the ") + what + " port"};
    return Error{std::string("cannot bind the ") + what + " port " + std::to_string(port)};
  };
  auto app_port = bind(s->app_server, options.app_port, kAppConnections, "app");
  if (!app_port) return Error{app_port.error()};
  auto content_port = bind(s->content_server, options.content_port, kContentConnections, "content");
  if (!content_port) return Error{content_port.error()};

  WebAddresses& a = s->addresses;
  a.app_port = *app_port;
  a.content_port = *content_port;
  a.app_origin = std::string("http://") + kLoopback + ":" + std::to_string(a.app_port);
  a.content_origin = std::string("http://") + kLoopback + ":" + std::to_string(a.content_port);
  a.app_url = a.app_origin + "/index.html?token=" + a.token;
  return s;
}

const WebAddresses& web_addresses(const WebServer& server) { return server.addresses; }

void publish_event(WebServer& s, std::string_view event, const Json& payload) noexcept {
  emit_event(s.bridge, event, payload);
}

void start_web(WebServer& s, AppState& app) {
  s.bridge.commands = app_commands(app);
  // No handler lets an exception out: httplib would answer 500 with it, but the
  // command bridge and the router promise never to throw in the first place.
  // Bodies are read by the handlers themselves, after the checks that need only the
  // headers: httplib would read any body whole before a handler runs.
  s.app_server.Post(R"(/_ipc/([A-Za-z0-9_.\-]+))",
                    [&s](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) { handle_command(s, req, res, reader); });
  s.app_server.Post("/_log", [&s](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) { handle_log(s, req, res, reader); });
  s.app_server.Post(".*", refuse_body);
  s.app_server.Put(".*", refuse_body);
  s.app_server.Patch(".*", refuse_body);
  s.app_server.Delete(".*", refuse_body);
  s.app_server.Get("/_events", [&s](const httplib::Request& req, httplib::Response& res) {
    handle_events(s, req, res);
  });
  s.app_server.Get(".*", handle_page);
  s.app_server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request& req, httplib::Response& res) {
        return close_unread_body(req, res) ? httplib::Server::HandlerResponse::Handled
                                           : httplib::Server::HandlerResponse::Unhandled;
      }));

  auto content = [&s, &app](const httplib::Request& req, httplib::Response& res) {
    handle_content(s, app, req, res);
  };
  auto content_with_body = [&s, &app](const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader& reader) {
    handle_content_with_body(s, app, req, res, reader);
  };
  s.content_server.Get(".*", content);
  s.content_server.Options(".*", content);
  s.content_server.Post(".*", content_with_body);
  s.content_server.Put(".*", content_with_body);
  s.content_server.Patch(".*", content_with_body);
  s.content_server.Delete(".*", content_with_body);
  // A Range header httplib cannot parse ends the request with 416 before any route runs
  // and before a body is read; the router ignores the header, so such a read is answered
  // like any other. A request with a body is refused instead, as it was left unread.
  // Every other error answer is the router's own and stays.
  s.content_server.set_error_handler(httplib::Server::HandlerWithResponse(
      [&s, &app](const httplib::Request& req, httplib::Response& res) {
        if (close_unread_body(req, res)) return httplib::Server::HandlerResponse::Handled;
        if (res.status != 416 || !req.has_header("Range"))
          return httplib::Server::HandlerResponse::Unhandled;
        res.headers.clear();
        handle_content(s, app, req, res);
        // This answer skips the step that announces a file's length; without it the
        // client could not tell where the body ends.
        if (res.content_provider_ && !res.has_header("Content-Length"))
          res.set_header("Content-Length", std::to_string(res.content_length_));
        return httplib::Server::HandlerResponse::Handled;
      }));

  s.app_thread = std::thread([&s] {
    s.app_server.listen_after_bind();
    s.app_ended = true;
  });
  s.content_thread = std::thread([&s] {
    s.content_server.listen_after_bind();
    s.content_ended = true;
  });
  s.started = true;
}

void stop_web(WebServer& s) {
  {
    std::lock_guard<std::mutex> l(s.hub.m);
    s.hub.stopping = true;
  }
  s.hub.cv.notify_all();
  if (s.started) {
    stop_listener(s.app_server, s.app_ended);
    stop_listener(s.content_server, s.content_ended);
  }
  if (s.app_thread.joinable()) s.app_thread.join();
  if (s.content_thread.joinable()) s.content_thread.join();
}

}  // namespace ml
