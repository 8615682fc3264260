#pragma once
// The pieces of the desktop window, shared by its source files only.
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "core/worker_pool.h"

namespace ml {

struct Desktop {
  AppState* app = nullptr;
  WebKitWebView* view = nullptr;
  // Commands may wait on the library lock or the network; scheme requests must not
  // queue behind them, so each kind has a pool of its own.
  std::unique_ptr<WorkerPool> commands;
  std::unique_ptr<WorkerPool> requests;
};

// Runs `task` on the GTK main thread: at once when called there, otherwise from the
// main loop. Callable from any thread; `task` must not throw.
void on_main(std::function<void()> task);

// True when `uri` belongs to the application's own pages.
bool is_app_uri(const char* uri);

// Registers the two schemes (pages and content) with `context`, both secure and
// CORS-enabled.
void register_schemes(Desktop& desktop, WebKitWebContext* context);

// Injects into content-scheme pages the platform workaround that lets their media
// elements play sources of the content scheme (see media.cc).
void install_media_shim(WebKitUserContentManager* manager);

// Injects the page interface into the application's own pages, registers the command
// bridge with `manager`, and points `app.emit` at the web view.
void install_bridge(Desktop& desktop, WebKitUserContentManager* manager);

}  // namespace ml
