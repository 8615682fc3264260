#include "shell/web/web_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "app/app_state.h"
#include "app/paths.h"
#include "serve/serve.h"
#include "shell/bridge/bridge.h"
#include "shell/embed/pages.h"
#include "shell/listen/http_server.h"
#include "shell/listen/loopback.h"

namespace ml {

namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr std::string_view kCommandPrefix = "/_ipc/";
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
  std::shared_ptr<HttpListener> app_listener;
  std::shared_ptr<HttpListener> content_listener;
  EventHub hub;
  // Commands run on the listener's own threads, which wait for their answer: the
  // bridge's pool and UI thread are the delivering thread itself.
  Bridge bridge;
};

namespace {

// The names under which the page reaches the app listener.
bool own_host(const WebServer& s, const std::string& host) {
  const std::string port = std::to_string(s.addresses.app_port);
  return host == "127.0.0.1:" + port || host == "localhost:" + port;
}

// A bridge request is allowed only with the token, a Host naming this listener and
// either no Origin (a non-browser client that knows the token) or this origin.
bool allowed(const WebServer& s, const ServerRequest& req, const std::string& token) {
  if (!same_token(token, s.addresses.token)) return false;
  if (!own_host(s, header_value(req, "Host"))) return false;
  if (has_header(req, "Origin")) {
    const std::string origin = header_value(req, "Origin");
    if (origin.rfind("http://", 0) != 0 || !own_host(s, origin.substr(7))) return false;
  }
  return true;
}

ServerResponse no_store(ServerResponse res) {
  res.headers.emplace_back("Cache-Control", "no-store");
  return res;
}

void run_here(std::function<void()> task) { task(); }

ServerResponse reply_answer(const BridgeReply& reply) {
  switch (reply.kind) {
    case ReplyKind::ok: {
      ServerResponse res;
      res.headers.emplace_back("Content-Type", "application/json");
      res.text = reply.text;
      return res;
    }
    case ReplyKind::refused:
      return text_response(403, "forbidden");
    case ReplyKind::malformed:
      return text_response(400, reply.text);
    case ReplyKind::failed:
      return text_response(500, reply.text);
  }
  return text_response(500, reply.text);
}

// The status for a body that could not be taken.
int body_refusal(const Error& why) { return why.kind == ErrorKind::bad_argument ? 413 : 400; }

// A command name: letters, digits and "_.-".
bool command_name(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                       ch == '_' || ch == '.' || ch == '-';
    if (!plain) return false;
  }
  return true;
}

// Where the call came from is settled on its headers alone; the body is read only for a
// call from the application's page, and only up to the limit. A refused call leaves it
// unread and closes the connection.
ServerResponse handle_command(WebServer& s, const ServerRequest& req, RequestBody& body) {
  std::optional<Error> unread;
  ServerResponse res = text_response(500, "no answer");
  deliver_call(s.bridge,
               {[&] { return allowed(s, req, header_value(req, "x-mirolanta-token")); },
                [&]() -> Result<BridgeCall> {
                  auto text = read_body(body, kMaxRequestBody);
                  if (!text) {
                    unread = text.failure();
                    return text.failure();
                  }
                  return read_call_parts(req.path.substr(kCommandPrefix.size()), *text);
                },
                [&](const BridgeReply& reply) {
                  try {
                    if (reply.kind == ReplyKind::refused) {
                      res = answer_and_close(403, "forbidden");
                    } else if (unread) {
                      res = answer_and_close(body_refusal(*unread), unread->text);
                    } else {
                      res = reply_answer(reply);
                    }
                  } catch (...) {
                  }
                }});
  return no_store(std::move(res));
}

// The page's debug lines reach standard error only through here, checked as commands are.
ServerResponse handle_log(const WebServer& s, const ServerRequest& req, RequestBody& body) {
  if (!allowed(s, req, header_value(req, "x-mirolanta-token")))
    return no_store(answer_and_close(403, "forbidden"));
  auto text = read_body(body, kMaxRequestBody);
  if (!text) return no_store(answer_and_close(body_refusal(text.failure()), text.error()));
  write_page_log(*text);
  ServerResponse res;
  res.status = 204;
  return no_store(std::move(res));
}

// Removes its subscriber from the hub when the stream's answer is done with.
struct Subscription {
  EventHub& hub;
  std::shared_ptr<Subscriber> sub;
  ~Subscription() {
    std::lock_guard<std::mutex> l(hub.m);
    std::erase(hub.subscribers, sub);
  }
};

ServerResponse handle_events(WebServer& s, const ServerRequest& req) {
  if (!allowed(s, req, query_value(req, "token"))) return text_response(403, "forbidden");
  auto subscription = std::make_shared<Subscription>(Subscription{s.hub, std::make_shared<Subscriber>()});
  {
    std::lock_guard<std::mutex> l(s.hub.m);
    s.hub.subscribers.push_back(subscription->sub);
  }
  ServerResponse res;
  res.headers.emplace_back("Content-Type", "text/event-stream");
  res.headers.emplace_back("Cache-Control", "no-store");
  // Ends with the server, or when the reader fell too far behind; a keep-alive comment
  // now and then finds out a reader that has gone.
  res.next_chunk = [&hub = s.hub, subscription, first = true](std::string& chunk) mutable {
    if (first) {
      first = false;
      chunk = "retry: 2000\n\n";
      return true;
    }
    const auto& sub = subscription->sub;
    std::unique_lock<std::mutex> l(hub.m);
    hub.cv.wait_for(l, kKeepAlive, [&] { return hub.stopping || sub->dropped || !sub->queue.empty(); });
    if (hub.stopping || sub->dropped) return false;
    if (sub->queue.empty()) chunk = ": keep-alive\n\n";
    for (auto& line : sub->queue) chunk += line;
    sub->queue.clear();
    return true;
  };
  return res;
}

ServerResponse handle_page(const ServerRequest& req) {
  ServerResponse res;
  if (req.path == "/_bridge.js") {
    res.headers.emplace_back("Content-Type", "text/javascript; charset=utf-8");
    res.text = kWebBridgeScript;
  } else if (auto page = lookup_page(req.path)) {
    const bool html = page->content_type.rfind("text/html", 0) == 0;
    if (html) page->bytes = inject_bridge_tag(page->bytes);
    res.headers.emplace_back("Content-Type", page->content_type);
    res.text = std::move(page->bytes);
    // A page's address may carry the token (the first one does): no answer to it is
    // kept in the browser's cache, whose files outlast the tab.
    if (html) {
      res.headers.emplace_back("Cache-Control", "no-store");
      return res;
    }
  } else {
    res = text_response(404, "not found");
  }
  res.headers.emplace_back("Cache-Control", "no-cache");
  return res;
}

// The app origin: the pages, the event stream, and the two routes that take a body
// (commands and debug lines). No other request's body is read.
ServerResponse app_answer(WebServer& s, const ServerRequest& req, RequestBody& body) {
  if (req.method == "POST") {
    if (req.path == "/_log") return handle_log(s, req, body);
    if (req.path.rfind(kCommandPrefix, 0) == 0 && command_name(req.path.substr(kCommandPrefix.size())))
      return handle_command(s, req, body);
  }
  if (req.method == "GET" || req.method == "HEAD") {
    if (req.path == "/_events") return handle_events(s, req);
    return handle_page(req);
  }
  return answer_and_close(404, "not found");
}

// The content origin: every request is the router's. It ignores Range and answers with
// the whole file and its own status. It takes no request body here (a debug line, the
// one it reads, comes only through the app listener): a body up to the limit is read
// and dropped, so that the connection stays usable; a longer one is refused unread.
ServerResponse content_answer(const WebServer& s, const AppState& app, const ServerRequest& req,
                            RequestBody& body) {
  if (has_body(req)) {
    auto text = read_body(body, kMaxRequestBody);
    if (!text) return answer_and_close(body_refusal(text.failure()), text.error());
  }
  SchemeRequest request{req.method, s.addresses.content_origin + req.target, {}, {}};
  for (const auto& [name, value] : req.headers) request.headers.emplace_back(name, value);
  return router_answer(serve_request(app, request));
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
  auto bind = [](int port, std::size_t connections, const char* what) -> Result<std::shared_ptr<HttpListener>> {
    if (port < 0 || port > 65535) return Error{std::string("bad ") + what + " port"};
    auto listener = bind_http_listener(port, connections);
    if (listener) return listener;
    if (port == 0) return Error{std::string("cannot bind the ") + what + " port"};
    return Error{std::string("cannot bind the ") + what + " port " + std::to_string(port)};
  };
  auto app = bind(options.app_port, kAppConnections, "app");
  if (!app) return Error{app.error()};
  s->app_listener = *app;
  auto content = bind(options.content_port, kContentConnections, "content");
  if (!content) return Error{content.error()};
  s->content_listener = *content;

  WebAddresses& a = s->addresses;
  a.app_port = http_listener_port(*s->app_listener);
  a.content_port = http_listener_port(*s->content_listener);
  a.app_origin = std::string("http://") + kLoopback + ":" + std::to_string(a.app_port);
  a.content_origin = std::string("http://") + kLoopback + ":" + std::to_string(a.content_port);
  a.app_url = a.app_origin + "/index.html?token=" + a.token;
  return s;
}

const WebAddresses& web_addresses(const WebServer& server) { return server.addresses; }

std::size_t open_event_streams(WebServer& server) {
  std::lock_guard<std::mutex> l(server.hub.m);
  return server.hub.subscribers.size();
}

void publish_event(WebServer& s, std::string_view event, const Json& payload) noexcept {
  emit_event(s.bridge, event, payload);
}

void start_web(WebServer& s, AppState& app) {
  s.bridge.commands = app_commands(app);
  // No handler lets an exception out: the command bridge and the router promise never
  // to throw. Bodies are read by the handlers themselves, after the checks that need
  // only the headers.
  start_http_listener(*s.app_listener, [&s](const ServerRequest& req, RequestBody& body) {
    return app_answer(s, req, body);
  });
  start_http_listener(*s.content_listener, [&s, &app](const ServerRequest& req, RequestBody& body) {
    return content_answer(s, app, req, body);
  });
}

Result<std::shared_ptr<WebServer>> open_web(const WebOptions& options, AppState& app) {
  auto server = bind_web(options);
  if (!server)
    return Error{std::string("error while running ") + kProductName + ": " + server.error()};
  std::shared_ptr<WebServer> web = *server;
  // Known only once the listeners are bound, and set before anything can read them.
  app.pages_origin = web->addresses.app_origin;
  app.content_base = web->addresses.content_origin;
  app.emit = [web](std::string_view event, const Json& payload) { publish_event(*web, event, payload); };
  start_web(*web, app);
  return web;
}

void stop_web(WebServer& s) {
  {
    std::lock_guard<std::mutex> l(s.hub.m);
    s.hub.stopping = true;
  }
  s.hub.cv.notify_all();
  if (s.app_listener) stop_http_listener(*s.app_listener);
  if (s.content_listener) stop_http_listener(*s.content_listener);
}

}  // namespace ml
