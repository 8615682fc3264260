// The window's keys and mouse buttons: text size, history and full screen. The level
// of the text size and its steps belong to the application (app/text_size.h); here
// they are only wired to keys and shown as the web view's zoom.
#include <gtk/gtk.h>

#include <cmath>

#include "app/text_size.h"
#include "shell/gtk/desktop_internal.h"

namespace ml {
namespace {

struct WindowKeys {
  Desktop* desktop = nullptr;
  GtkWindow* window = nullptr;
  bool fullscreen = false;
  double scrolled = 0;  // smooth Ctrl+wheel movement not yet turned into a step
};

void step_text_size(WindowKeys& k, int step) {
  change_text_size(*k.desktop->app, step);  // the change shows through text_size_changed
}

void go(WindowKeys& k, bool back) {
  WebKitWebView* view = k.desktop->view;
  if (!view) return;
  if (back && webkit_web_view_can_go_back(view)) webkit_web_view_go_back(view);
  if (!back && webkit_web_view_can_go_forward(view)) webkit_web_view_go_forward(view);
}

guint modifiers(guint state) { return state & gtk_accelerator_get_default_mod_mask(); }

// Before the page: the keys a reader expects from the window whatever page is shown.
gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer data) {
  auto& k = *static_cast<WindowKeys*>(data);
  const guint mods = modifiers(e->state);
  if ((mods & GDK_CONTROL_MASK) && !(mods & GDK_MOD1_MASK)) {
    switch (e->keyval) {
      case GDK_KEY_plus: case GDK_KEY_equal: case GDK_KEY_KP_Add:
        step_text_size(k, 1);
        return TRUE;
      case GDK_KEY_minus: case GDK_KEY_underscore: case GDK_KEY_KP_Subtract:
        step_text_size(k, -1);
        return TRUE;
      case GDK_KEY_0: case GDK_KEY_KP_0:
        step_text_size(k, 0);
        return TRUE;
      default: break;
    }
  }
  if (mods == GDK_MOD1_MASK && (e->keyval == GDK_KEY_Left || e->keyval == GDK_KEY_KP_Left)) {
    go(k, true);
    return TRUE;
  }
  if (mods == GDK_MOD1_MASK && (e->keyval == GDK_KEY_Right || e->keyval == GDK_KEY_KP_Right)) {
    go(k, false);
    return TRUE;
  }
  if (mods == 0 && e->keyval == GDK_KEY_F11) {
    if (k.fullscreen) gtk_window_unfullscreen(k.window);
    else gtk_window_fullscreen(k.window);
    return TRUE;
  }
  if (mods == 0 && e->keyval == GDK_KEY_Escape && k.fullscreen) {
    gtk_window_unfullscreen(k.window);
    return TRUE;
  }
  return FALSE;
}

// After the page: the web view hands back the key events its page did not use, so
// Backspace arrives here only when the focus is not in a text field (where it deletes).
gboolean on_unused_key(GtkWidget*, GdkEventKey* e, gpointer data) {
  auto& k = *static_cast<WindowKeys*>(data);
  if (modifiers(e->state) == 0 && e->keyval == GDK_KEY_BackSpace) {
    go(k, true);
    return TRUE;
  }
  return FALSE;
}

// The mouse's back (8) and forward (9) buttons, before the page sees them.
gboolean on_button(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto& k = *static_cast<WindowKeys*>(data);
  if (e->type != GDK_BUTTON_PRESS || (e->button != 8 && e->button != 9)) return FALSE;
  go(k, e->button == 8);
  return TRUE;
}

// Ctrl+wheel steps the text size: a notch a step, smooth scrolling a step per unit.
gboolean on_scroll(GtkWidget*, GdkEventScroll* e, gpointer data) {
  auto& k = *static_cast<WindowKeys*>(data);
  if (!(modifiers(e->state) & GDK_CONTROL_MASK)) return FALSE;
  switch (e->direction) {
    case GDK_SCROLL_UP: step_text_size(k, 1); break;
    case GDK_SCROLL_DOWN: step_text_size(k, -1); break;
    case GDK_SCROLL_SMOOTH:
      k.scrolled += e->delta_y;
      while (std::fabs(k.scrolled) >= 1) {
        step_text_size(k, k.scrolled < 0 ? 1 : -1);
        k.scrolled += k.scrolled < 0 ? 1 : -1;
      }
      break;
    default: break;
  }
  return TRUE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  auto& k = *static_cast<WindowKeys*>(data);
  k.fullscreen = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

void free_keys(gpointer data) { delete static_cast<WindowKeys*>(data); }

}  // namespace

void install_window_keys(Desktop& desktop, GtkWindow* window) {
  auto* k = new WindowKeys{&desktop, window};
  g_object_set_data_full(G_OBJECT(window), "mirolanta-keys", k, free_keys);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), k);
  g_signal_connect_after(window, "key-press-event", G_CALLBACK(on_unused_key), k);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), k);
  GtkWidget* view = GTK_WIDGET(desktop.view);
  gtk_widget_add_events(view, GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_BUTTON_PRESS_MASK);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button), k);
  g_signal_connect(view, "scroll-event", G_CALLBACK(on_scroll), k);

  // The level of the last run from the first page on, and every change after it, for
  // the application's pages and the lessons alike.
  webkit_web_view_set_zoom_level(desktop.view, current_text_size(*desktop.app));
  desktop.app->text_size_changed = [d = &desktop] {
    on_main([d] {
      if (d->view) webkit_web_view_set_zoom_level(d->view, current_text_size(*d->app));
    });
  };
}

}  // namespace ml
