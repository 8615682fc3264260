// mirolanta_desktop_probe [--every-load] <start-url> [<script-file>]: the desktop window
// opened on any page, optionally running a test script in it once it has loaded, so a
// test can drive the real window and check what a page can reach. With --every-load
// the script runs in every page that finishes loading, for a walk through several.
#include <webkit2/webkit2.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string_view>

#include "shell/gtk/desktop.h"

namespace {

std::string every_load_script;

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_evaluate_javascript(view, every_load_script.c_str(), -1, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

WebKitWebView* find_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_BIN(widget)) return nullptr;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  return child ? find_view(child) : nullptr;
}

// Runs from the window's main loop, whose first turns come before the first page has
// loaded: connects the script to the web view once the window holds one.
gboolean hook_view(gpointer) {
  GList* windows = gtk_window_list_toplevels();
  WebKitWebView* view = nullptr;
  for (GList* w = windows; w && !view; w = w->next) view = find_view(GTK_WIDGET(w->data));
  g_list_free(windows);
  if (!view) return G_SOURCE_CONTINUE;
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  bool every_load = false;
  if (argc > 1 && std::string_view(argv[1]) == "--every-load") {
    every_load = true;
    --argc;
    ++argv;
  }
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: mirolanta_desktop_probe [--every-load] <start-url> [<script-file>]\n";
    return 2;
  }
  std::string script;
  if (argc == 3) {
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << argv[2] << "\n";
      return 2;
    }
    script.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (every_load && !script.empty()) {
    every_load_script = std::move(script);
    g_timeout_add(5, hook_view, nullptr);
    return ml::run_desktop(argv[1]);
  }
  return ml::run_desktop(argv[1], script);
}
