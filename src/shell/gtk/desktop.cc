#include "shell/gtk/desktop.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/app.h"
#include "shell/gtk/desktop_internal.h"
#include "shell/host/host.h"
#include "shell/listen/media_server.h"

namespace ml {

namespace {

constexpr int kWidth = 1200, kHeight = 820;
constexpr int kMinWidth = 760, kMinHeight = 560;
constexpr unsigned kCommandThreads = 8;
constexpr unsigned kRequestThreads = 6;

gboolean run_task(gpointer data) {
  try {
    (*static_cast<std::function<void()>*>(data))();
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
}

void drop_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// SIGTERM (a session ending), SIGINT and SIGHUP end the application as closing its
// window does, so the shutdown below runs and the exit status is 0.
gboolean on_stop_signal(gpointer application) {
  g_application_quit(G_APPLICATION(application));
  return G_SOURCE_CONTINUE;
}

void on_activate(GApplication*, gpointer window) {
  gtk_window_present(GTK_WINDOW(window));
}

// The window starts to close: nothing is shown in its web view from here on, and
// content requests still on the pool are answered with a cancellation now.
void on_window_destroy(GtkWidget*, gpointer data) {
  auto& desktop = *static_cast<Desktop*>(data);
  desktop.view = nullptr;
  cancel_scheme_calls(desktop);
}

// The heap this process freed while a page loaded (its content requests, answered on
// the pool) goes back to the system a second after the page is shown, instead of
// staying with the process for the rest of the session.
guint trim_source = 0;

gboolean trim_heap(gpointer) {
  trim_source = 0;
  malloc_trim(0);
  return G_SOURCE_REMOVE;
}

void on_page_shown(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED && trim_source == 0)
    trim_source = g_timeout_add_seconds(1, trim_heap, nullptr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* script = static_cast<std::string*>(data);
  if (event != WEBKIT_LOAD_FINISHED || script->empty()) return;
  webkit_web_view_evaluate_javascript(view, script->c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
  script->clear();
}

}  // namespace

void on_main(std::function<void()> task) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_task,
                             new std::function<void()>(std::move(task)), drop_task);
}

bool is_app_uri(const char* uri) {
  if (!uri) return false;
  const std::string prefix = std::string(kDesktopPagesOrigin) + "/";
  return std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

namespace {

// The references the window's parts hold from `open` until the process ends, released
// in the reverse of the order they were made.
struct WindowParts {
  GObjectPtr<WebKitWebsiteDataManager> data_manager;
  std::unique_ptr<WebKitMemoryPressureSettings, void (*)(WebKitMemoryPressureSettings*)> pressure{
      nullptr, webkit_memory_pressure_settings_free};
  GObjectPtr<WebKitWebContext> context;
  GObjectPtr<WebKitUserContentManager> manager;
};

// GTK and the one application per session. Answers the exit status of a start that
// only asked the running copy to show its window.
std::optional<int> start_application(GtkApplication*& application) {
  g_set_prgname(kAppIdentifier);
  g_set_application_name(kProductName);
  // The process reads no command-line arguments, so GTK gets none either.
  if (!gtk_init_check(nullptr, nullptr))
    fatal(std::string("error while running ") + kProductName + ": cannot open the display");

  // One application per session: the first start owns the identifier on the session
  // bus, and a later one only asks it to bring its window to the front, then ends
  // with status 0 having touched nothing. Without a session bus every start is its own
  // first, and the data directory's owner lock (set-up) refuses all but one.
#if GLIB_CHECK_VERSION(2, 74, 0)
  constexpr GApplicationFlags kFlags = G_APPLICATION_DEFAULT_FLAGS;
#else
  constexpr GApplicationFlags kFlags = G_APPLICATION_FLAGS_NONE;
#endif
  application = gtk_application_new(kAppIdentifier, kFlags);
  g_autoptr(GError) error = nullptr;
  if (!g_application_register(G_APPLICATION(application), nullptr, &error))
    fatal(std::string("error while running ") + kProductName + ": " + error->message);
  if (g_application_get_is_remote(G_APPLICATION(application))) {
    // Sends the activation to the first start; returns once it is out on the bus.
    return g_application_run(G_APPLICATION(application), 0, nullptr);
  }
  return std::nullopt;
}

// The web view with its own storage and its engine's settings, the schemes, the
// bridge and the media address.
void open_web_view(Desktop& desktop, WindowParts& parts) {
  // The web view's own storage (local storage, HSTS and the like) goes into a folder
  // of its own inside the data directory, never beside the library's files.
  const std::string webview_data = (desktop.app->data_dir / "webview").string();
  const std::string webview_cache =
      (std::filesystem::path(g_get_user_cache_dir()) / kAppIdentifier).string();
  parts.data_manager.reset(webkit_website_data_manager_new(
      "base-data-directory", webview_data.c_str(), "base-cache-directory", webview_cache.c_str(),
      nullptr));
  // The web process gives back its caches once it holds more than a third of 40 MB
  // (the engine's own fraction) and everything it can spare (compiled code, decoded
  // pictures, fonts no page uses) from 26 MB, checked every second. Showing the shelf or
  // a lesson it holds more than that, so what a lesson brought in is given back within
  // seconds of leaving it and the window stays near its starting size. The work falls
  // when pages change: a window left on a page uses no more processor time than with a
  // higher limit. It is never stopped for its size.
  parts.pressure.reset(webkit_memory_pressure_settings_new());
  WebKitMemoryPressureSettings* pressure = parts.pressure.get();
  webkit_memory_pressure_settings_set_memory_limit(pressure, 40);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.65);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 1);
  // The web view takes its own references to the context and the content manager.
  parts.context.reset(WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", parts.data_manager.get(),
                   "memory-pressure-settings", pressure, nullptr)));
  WebKitWebContext* context = parts.context.get();
  // Every page comes from this machine, through the application's own schemes: the
  // engine's caches of a web browser (decoded resources kept for reuse, whole pages
  // kept for going back) only hold memory here, and grew with each lesson opened.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_schemes(desktop, context);
  parts.manager.reset(webkit_user_content_manager_new());
  WebKitUserContentManager* manager = parts.manager.get();
  desktop.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", manager, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(desktop.view);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // Pages and lessons are text, pictures and a little script: drawn without the GPU
  // compositor they look the same, and the web process holds less than half of the
  // memory (no compositing buffers, no GL driver at work).
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  install_bridge(desktop, manager);
  if (auto media = start_media_server(router_context(*desktop.app), kDesktopContentBase)) {
    desktop.media = *media;
  } else {
    g_printerr("%s: media plays from memory: %s\n", kProductName, media.error().c_str());
  }
  install_media_shim(manager, desktop.media ? media_base(*desktop.media) : std::string());
}

// The one window around the web view, shown on the first page.
void open_window(Desktop& desktop, GtkApplication* application, const std::string& start_url,
                 const std::string& after_load_script) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The application runs while its window exists: closing the window ends it.
  gtk_window_set_application(GTK_WINDOW(window), application);
  gtk_window_set_title(GTK_WINDOW(window), kProductName);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(desktop.view));
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), &desktop);
  install_window_keys(desktop, GTK_WINDOW(window));
  // Each activation, this start's own and every later start's, shows the one window.
  // The handler goes with the window, so an activation that arrives while it closes
  // finds nothing to present.
  g_signal_connect_object(application, "activate", G_CALLBACK(on_activate), window,
                          static_cast<GConnectFlags>(0));

  g_signal_connect(desktop.view, "load-changed", G_CALLBACK(on_page_shown), nullptr);
  static std::string pending_script;
  pending_script = after_load_script;
  if (!pending_script.empty())
    g_signal_connect(desktop.view, "load-changed", G_CALLBACK(on_load_changed), &pending_script);

  webkit_web_view_load_uri(desktop.view, start_url.empty()
                                             ? (std::string(kDesktopPagesOrigin) + "/index.html").c_str()
                                             : start_url.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(GTK_WIDGET(desktop.view));
}

// The main loop, until the window closes or a stop signal comes; then the window and
// the application go, and the main thread holds the main context.
void run_application(GtkApplication*& application) {
  guint stop_sources[] = {g_unix_signal_add(SIGTERM, on_stop_signal, application),
                          g_unix_signal_add(SIGINT, on_stop_signal, application),
                          g_unix_signal_add(SIGHUP, on_stop_signal, application)};
  g_application_run(G_APPLICATION(application), 0, nullptr);
  for (guint id : stop_sources) g_source_remove(id);
  // A stop signal leaves the window open; it goes the way a closed window goes.
  while (GList* open = gtk_application_get_windows(application))
    gtk_widget_destroy(GTK_WIDGET(open->data));
  // The window is gone. Giving up the application releases the identifier on the
  // session bus, so a start from now on is a first start of its own.
  g_clear_object(&application);

  // From here the main thread holds the main context again: a worker that posts to it
  // while the pools wind down queues its task, which never runs, instead of running a
  // window call on its own thread.
  g_main_context_acquire(g_main_context_default());
}

}  // namespace

int run_desktop(const std::string& start_url, const std::string& after_load_script) {
  // Two malloc arenas, the main thread's and one the worker threads share, in place of
  // eight per core: a freed answer's memory is reused by the next request whichever
  // thread serves it, so reading lesson after lesson does not spread the heap.
  mallopt(M_ARENA_MAX, 2);
  GtkApplication* application = nullptr;
  Desktop desktop;
  WindowParts parts;

  ShellAdapter shell;
  shell.command_threads = kCommandThreads;
  shell.request_threads = kRequestThreads;
  shell.pages_origin = kDesktopPagesOrigin;
  shell.content_base = kDesktopContentBase;
  shell.start = [&application] { return start_application(application); };
  shell.open = [&](ShellRun& run) -> Status {
    desktop.app = &run.app;
    desktop.commands = run.commands;
    desktop.requests = run.requests;
    open_web_view(desktop, parts);
    open_window(desktop, application, start_url, after_load_script);
    return ok_status();
  };
  shell.run = [&application] { run_application(application); };
  shell.stop_after_job = [&desktop] {
    if (desktop.media) stop_media_server(*desktop.media);
  };
  shell.finish = [] { g_main_context_release(g_main_context_default()); };
  const int status = run_shell(shell);
  g_clear_object(&application);
  return status;
}

}  // namespace ml
