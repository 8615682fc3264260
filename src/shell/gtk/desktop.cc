#include "shell/gtk/desktop.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/app.h"
#include "shell/gtk/desktop_internal.h"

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

int run_desktop(const std::string& start_url, const std::string& after_load_script) {
  SetupOptions options;
  options.pages_origin = kDesktopPagesOrigin;
  options.content_base = kDesktopContentBase;
  auto app = setup(options);
  if (!app) fatal(app.error());

  g_set_prgname(kAppIdentifier);
  g_set_application_name(kProductName);
  // The process reads no command-line arguments, so GTK gets none either.
  if (!gtk_init_check(nullptr, nullptr))
    fatal(std::string("error while running ") + kProductName + ": cannot open the display");

  static Desktop desktop;  // lives until the process ends; tasks may still hold it
  desktop.app = app->get();
  desktop.commands = std::make_unique<WorkerPool>(kCommandThreads);
  desktop.requests = std::make_unique<WorkerPool>(kRequestThreads);

  // The web view's own storage (local storage, HSTS and the like) goes into a folder
  // of its own inside the data directory, never beside the library's files.
  const std::string webview_data = (desktop.app->data_dir / "webview").string();
  const std::string webview_cache =
      (std::filesystem::path(g_get_user_cache_dir()) / kAppIdentifier).string();
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", webview_data.c_str(), "base-cache-directory", webview_cache.c_str(),
      nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  register_schemes(desktop, context);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  desktop.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", manager, nullptr));
  install_bridge(desktop, manager);
  install_media_shim(manager);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kProductName);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(desktop.view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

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

  gtk_main();

  std::fflush(stdout);
  std::fflush(stderr);
  // Command tasks and a download job may still run on their own threads; the library
  // state is only ever replaced by a rename, so ending here leaves it whole.
  std::_Exit(0);
}

}  // namespace ml
