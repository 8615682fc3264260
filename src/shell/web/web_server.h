#pragma once
// Browser mode: the application served over loopback HTTP to a browser on this
// machine. The app origin serves the embedded pages, the command bridge
// (POST /_ipc/<command>), the page's debug lines (POST /_log) and the event stream
// (GET /_events); the content origin answers every request with `serve_request`, which
// prints no debug line for it.
//
// Only the page that the server opened may call commands or log: every bridge request
// must carry the per-process token and must not name a foreign Origin or Host; anything
// else gets 403, runs nothing and has its body left unread. A body is taken only by
// those two routes, up to kMaxRequestBody (413 beyond, refused before it is read).
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace ml {

struct AppState;
struct WebServer;  // the two listeners, their threads and the event subscribers

struct WebOptions {
  int app_port = 0;      // 0: any free port
  int content_port = 0;  // 0: any free port
};

struct WebAddresses {
  int app_port = 0;
  int content_port = 0;
  std::string token;           // 64 lower-case hex digits
  std::string app_origin;      // "http://127.0.0.1:P"
  std::string content_origin;  // "http://127.0.0.1:M"
  std::string app_url;         // app_origin + "/index.html?token=" + token
};

// Binds both listeners to 127.0.0.1 and makes the token. Nothing is served yet.
// Error: why a listener could not be bound or the token not made.
Result<std::shared_ptr<WebServer>> bind_web(const WebOptions& options);

const WebAddresses& web_addresses(const WebServer& server);

// Sends one event to every open event stream. Callable from any thread, never throws.
void publish_event(WebServer& server, std::string_view event, const Json& payload) noexcept;

// How many event streams are open: a page showing the application holds one. A reader
// that has gone without closing counts until the next keep-alive finds it out.
std::size_t open_event_streams(WebServer& server);

// Starts answering requests for `app` on threads of the server's own. `app` must
// outlive `stop_web`.
void start_web(WebServer& server, AppState& app);

// Binds both listeners, points `app` at them (its pages origin, its content base, its
// events) and starts answering. Error: the complete fatal message.
Result<std::shared_ptr<WebServer>> open_web(const WebOptions& options, AppState& app);

// Ends the event streams, stops both listeners and waits for their threads.
void stop_web(WebServer& server);

// The page-interface script that browser mode serves at "/_bridge.js".
extern const std::string kWebBridgeScript;

// index.html with the bridge script's tag put first inside <head>.
std::string inject_bridge_tag(std::string_view html);

}  // namespace ml
