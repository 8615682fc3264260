#pragma once
// The demo content server: serves the demo site over HTTP on 127.0.0.1, with two
// controls for demonstrations and tests: publishing the one update at run time and
// delaying every content file by a set time.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "demo/site.h"

namespace ml {
struct HttpListener;
struct ServerRequest;
struct ServerResponse;
}  // namespace ml

namespace ml::demo {

struct DemoOptions {
  bool published = false;  // start in the updated state
  int delay_ms = 0;        // delay of each content file (documents are never delayed)
};

class DemoServer {
 public:
  explicit DemoServer(DemoOptions options);
  ~DemoServer();
  DemoServer(const DemoServer&) = delete;
  DemoServer& operator=(const DemoServer&) = delete;

  // Binds 127.0.0.1:`port` (0 = any free port). The bound port, or -1.
  int bind(int port);
  // Serves until stop(); call after bind().
  void run();
  void stop();

  void publish_update();
  void set_delay(int ms) { delay_ms_ = ms; }

 private:
  std::shared_ptr<const DemoSite> site() const;
  bool wait(int ms) const;
  ServerResponse answer(const ServerRequest& req);

  std::shared_ptr<HttpListener> listener_;
  mutable std::mutex m_;
  std::condition_variable stopped_;
  std::shared_ptr<const DemoSite> site_;
  std::atomic<int> delay_ms_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace ml::demo
