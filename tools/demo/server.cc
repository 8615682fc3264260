/*
 * Serves an in-memory DemoSite over HTTP and changes it at run time through two POST control
 * paths. A caller binds first, then gives a thread to run(), which sleeps until stop() while the
 * listener passes each request to answer(). The site is immutable once built: a publish builds a
 * whole new one and swaps the shared pointer under m_, so a request keeps the version it started
 * with. The same mutex guards the stop signal that run() waits for.
 */
#include "demo/server.h"

#include <chrono>
#include <string>
#include <thread>

#include "shell/listen/http_server.h"

namespace ml::demo {

namespace {
// Enough for a client's six parallel downloads while each one is delayed, and for
// several clients at once.
constexpr std::size_t kConnections = 64;
}  // namespace

DemoServer::DemoServer(DemoOptions options)
    : site_(std::make_shared<const DemoSite>(build_demo_site(options.published))),
      delay_ms_(options.delay_ms) {}

DemoServer::~DemoServer() { stop(); }

ServerResponse DemoServer::answer(const ServerRequest& req) {
  if (req.method == "POST" && req.path == "/_control/publish-update") {
    publish_update();
    return text_response(200, "published\n");
  }
  if (req.method == "POST" && req.path == "/_control/delay") {
    // Stays -1 when std::stoi throws on a missing, non-numeric or out-of-range value, so those
    // cases and negative numbers all end in the 400 below.
    int ms = -1;
    try {
      ms = std::stoi(query_value(req, "ms"));
    } catch (...) {
    }
    if (ms < 0) return text_response(400, "ms must be a whole number of milliseconds\n");
    set_delay(ms);
    return text_response(200, "delay " + std::to_string(ms) + " ms\n");
  }
  if (req.method != "GET" && req.method != "HEAD") return text_response(404, "not found\n");

  const auto current = site();
  // "/" maps to the index page. The path is therefore not empty from here on, which path.back()
  // below relies on.
  std::string path = req.path.size() > 1 ? req.path.substr(1) : "index.html";
  // A page is found under its own path or its ".html" and "/index.html" forms.
  auto it = current->files.find(path);
  if (it == current->files.end()) it = current->files.find(path + ".html");
  if (it == current->files.end())
    it = current->files.find(path + (path.back() == '/' ? "" : "/") + "index.html");
  if (it == current->files.end()) return text_response(404, "not found\n");
  ServerResponse res;
  // Tests the key that matched, not the requested path. Everything outside "desktop/" is delayed,
  // the index page included, while an unknown path has already had its 404.
  if (it->first.rfind("desktop/", 0) == 0) {
    res.headers.emplace_back("Cache-Control", "no-cache");
  } else if (!wait(delay_ms_)) {
    res.status = 503;
    return res;
  }
  res.headers.emplace_back("Content-Type", it->second.content_type);
  res.text = it->second.bytes;
  return res;
}

int DemoServer::bind(int port) {
  auto listener = bind_http_listener(port, kConnections);
  if (!listener) return -1;
  listener_ = *listener;
  return http_listener_port(*listener_);
}

void DemoServer::run() {
  if (!listener_) return;
  start_http_listener(*listener_, [this](const ServerRequest& req, RequestBody&) { return answer(req); });
  std::unique_lock<std::mutex> l(m_);
  // The predicate also covers a stop() that came before this wait.
  stopped_.wait(l, [&] { return stopping_.load(); });
}

void DemoServer::stop() {
  {
    std::lock_guard<std::mutex> l(m_);
    // Set under the mutex so that run() can't test the flag, miss the notification and then sleep
    // on.
    stopping_ = true;
  }
  stopped_.notify_all();
  if (listener_) stop_http_listener(*listener_);
}

void DemoServer::publish_update() {
  // Built before the lock is taken, so requests go on reading the old site meanwhile.
  auto updated = std::make_shared<const DemoSite>(build_demo_site(true));
  std::lock_guard<std::mutex> l(m_);
  site_ = std::move(updated);
}

std::shared_ptr<const DemoSite> DemoServer::site() const {
  std::lock_guard<std::mutex> l(m_);
  return site_;
}

// Waits `ms` in short steps; false when the server stops meanwhile.
bool DemoServer::wait(int ms) const {
  // Sleeping in 20 ms steps lets a long delay notice stop() soon; a delay of 0 skips the loop.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (stopping_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !stopping_;
}

}  // namespace ml::demo
