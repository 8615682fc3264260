#include "demo/server.h"

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace ml::demo {

DemoServer::DemoServer(DemoOptions options)
    : server_(std::make_unique<httplib::Server>()),
      site_(std::make_shared<const DemoSite>(build_demo_site(options.published))),
      delay_ms_(options.delay_ms) {
  auto& svr = *server_;
  // Enough workers for a client's six parallel downloads while each one is delayed.
  svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
  svr.set_tcp_nodelay(true);

  svr.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    const auto current = site();
    std::string path = req.path.size() > 1 ? req.path.substr(1) : "index.html";
    // A page is found under its own path or its ".html" and "/index.html" forms.
    auto it = current->files.find(path);
    if (it == current->files.end()) it = current->files.find(path + ".html");
    if (it == current->files.end())
      it = current->files.find(path + (path.back() == '/' ? "" : "/") + "index.html");
    if (it == current->files.end()) {
      res.status = 404;
      res.set_content("not found\n", "text/plain; charset=utf-8");
      return;
    }
    if (it->first.rfind("desktop/", 0) == 0) {
      res.set_header("Cache-Control", "no-cache");
    } else if (!wait(delay_ms_)) {
      res.status = 503;
      return;
    }
    res.set_content(it->second.bytes, it->second.content_type);
  });
  svr.Post("/_control/publish-update", [this](const httplib::Request&, httplib::Response& res) {
    publish_update();
    res.set_content("published\n", "text/plain; charset=utf-8");
  });
  svr.Post("/_control/delay", [this](const httplib::Request& req, httplib::Response& res) {
    int ms = -1;
    try {
      ms = std::stoi(req.get_param_value("ms"));
    } catch (...) {
    }
    if (ms < 0) {
      res.status = 400;
      res.set_content("ms must be a whole number of milliseconds\n", "text/plain; charset=utf-8");
      return;
    }
    set_delay(ms);
    res.set_content("delay " + std::to_string(ms) + " ms\n", "text/plain; charset=utf-8");
  });
}

DemoServer::~DemoServer() { stop(); }

int DemoServer::bind(int port) {
  if (port == 0) return server_->bind_to_any_port("127.0.0.1");
  return server_->bind_to_port("127.0.0.1", port) ? port : -1;
}

void DemoServer::run() { server_->listen_after_bind(); }

void DemoServer::stop() {
  stopping_ = true;
  server_->stop();
}

void DemoServer::publish_update() {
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
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (stopping_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !stopping_;
}

}  // namespace ml::demo
