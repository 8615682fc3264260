#include "shell/class/class_listener.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "app/app_state.h"
#include "app/class_server.h"
#include "shell/embed/pages.h"
#include "shell/listen/http_server.h"
#include "shell/listen/loopback.h"

namespace ml {

namespace {

// Connections at once, from every phone together; beyond that they wait in the
// system's queue. Each idle one is closed after a couple of seconds.
constexpr std::size_t kClassConnections = 256;
// A phone's browser opens about six.
constexpr std::size_t kPerPhone = 8;

}  // namespace

void install_class_listener(AppState& app) {
  if (auto font = lookup_page("fonts/bengali.woff2")) app.classroom.font = std::move(font->bytes);
  if (const char* address = std::getenv(kClassAddressEnv); address && *address)
    app.classroom.address = address;
  auto listener = std::make_shared<std::shared_ptr<HttpListener>>();
  app.classroom.open = [&app, listener](int port) -> Result<int> {
    OpenListenerOptions options;
    options.address = app.classroom.address;
    options.per_address = kPerPhone;
    auto bound = bind_open_listener(port, kClassConnections, options);
    if (!bound) return bound.failure();
    *listener = *bound;
    start_http_listener(**listener, [&app](const ServerRequest& request, RequestBody&) {
      // A phone's media player asks for byte ranges to play and seek.
      ServerResponse answer = answer_range(
          request, router_answer(answer_class_request(app, request.method, request.target, request.remote)));
      // A body is never read here: the connection ends after the answer.
      if (request.method != "GET" && request.method != "HEAD") answer.close = true;
      return answer;
    });
    return http_listener_port(**listener);
  };
  app.classroom.close = [listener] {
    if (*listener) stop_http_listener(**listener);
    listener->reset();
  };
}

}  // namespace ml
