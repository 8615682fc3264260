#pragma once
// The pieces of the desktop window, shared by its source files only.
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "core/worker_pool.h"
#include "shell/bridge/bridge.h"

namespace ml {

// Holders of one reference each, released with the holder, so that no reference is
// handed between functions by hand. WebKit objects are released on the main thread
// only: a holder that may end elsewhere is emptied on the main thread first.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes a new reference to `object`.
template <class T>
GObjectPtr<T> hold(T* object) {
  return GObjectPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

struct SchemeCall;  // one open request of the content scheme (scheme.cc)
struct MediaServer;

struct Desktop {
  AppState* app = nullptr;
  // Owned by the window; null from the moment the window starts to close, after which
  // nothing is shown, evaluated or answered in it.
  WebKitWebView* view = nullptr;
  // Commands may wait on the library lock or the network; scheme requests must not
  // queue behind them, so each kind has a pool of its own (the host's).
  WorkerPool* commands = nullptr;
  WorkerPool* requests = nullptr;
  Bridge bridge;
  // Content requests handed to the pool and not yet answered. Main thread only.
  std::vector<std::shared_ptr<SchemeCall>> open_calls;
  // The loopback address media of content pages plays from (media.cc); null when it
  // could not be opened, and media then plays from blob: addresses.
  std::shared_ptr<MediaServer> media;
  // The folder chooser on screen, if any (folder.cc). Main thread only.
  GObjectPtr<GtkFileChooserNative> folder_chooser;
};

// Runs `task` on the GTK main thread: at once when called there, otherwise from the
// main loop. Callable from any thread; `task` must not throw.
void on_main(std::function<void()> task);

// True when `uri` belongs to the application's own pages.
bool is_app_uri(const char* uri);

// Registers the two schemes (pages and content) with `context`, both secure and
// CORS-enabled.
void register_schemes(Desktop& desktop, WebKitWebContext* context);

// Answers every open content request with a cancellation error; their work on the
// pool still ends, and its answer is dropped. Main thread only.
void cancel_scheme_calls(Desktop& desktop);

// A new stream (the caller holds its one reference) that gives the bytes of `file`,
// from the first to the size() at its open, in pieces read as the web view asks.
GInputStream* new_file_stream(std::shared_ptr<const FileReader> file);

// Injects into content-scheme pages the platform workaround that lets their media
// elements play sources of the content scheme (see media.cc).
void install_media_shim(WebKitUserContentManager* manager, const std::string& media_base);

// Wires the window's keys and mouse buttons (text size, history, full screen) and
// shows the application's text size as the web view's zoom, now and at each change.
void install_window_keys(Desktop& desktop, GtkWindow* window);

// The commands the window answers itself: `choose_folder` opens the platform's folder
// chooser over the window and answers with the chosen folder's absolute path, or null
// when none was chosen. False for any other command. Main thread only.
bool answer_shell_command(Desktop& desktop, const BridgeCall& call, ReplyFn reply);

// Injects the page interface into the application's own pages, registers the command
// bridge with `manager`, and points `app.emit` at the web view.
void install_bridge(Desktop& desktop, WebKitUserContentManager* manager);

}  // namespace ml
