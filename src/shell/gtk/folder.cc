// choose_folder in the desktop window: the platform's own folder chooser (through the
// desktop portal where there is one, else GTK's dialog), opened over the window on the
// main thread. The call is answered when the student answers the chooser: the chosen
// folder's absolute path, or null when they cancel or close it.
#include <gtk/gtk.h>

#include <string>

#include "shell/gtk/desktop_internal.h"

namespace ml {

namespace {

constexpr std::string_view kCommand = "choose_folder";

// The open chooser and the call it answers.
struct OpenChooser {
  Desktop* desktop = nullptr;
  ReplyFn reply;
};

void free_open(gpointer data, GClosure*) { delete static_cast<OpenChooser*>(data); }

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* open = static_cast<OpenChooser*>(data);
  if (!open->reply) return;
  Json chosen = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    // A folder that has no local path (a remote location) counts as none chosen.
    g_autofree char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (path) chosen = std::string(path);
  }
  BridgeReply r;
  try {
    r = {ReplyKind::ok, chosen.dump(-1, ' ', open->desktop->bridge.ascii_json, Json::error_handler_t::replace)};
  } catch (...) {
    r = {ReplyKind::failed, "out of memory"};
  }
  ReplyFn reply = std::move(open->reply);
  open->reply = nullptr;
  reply(r);
  // The chooser is let go of once this handler has returned; its record goes with it.
  on_main([held = open->desktop->folder_chooser.release()] {
    if (held) g_object_unref(held);
  });
}

// Removable drives are mounted under /media/<user> on the desktops this runs on: the
// chooser opens there when there is such a folder, else in the home folder. Left to
// itself it would open on the recent files, where no folder can be chosen.
std::string start_folder() {
  const std::string media = std::string("/media/") + g_get_user_name();
  if (g_file_test(media.c_str(), G_FILE_TEST_IS_DIR)) return media;
  return g_get_home_dir();
}

BridgeReply bad_purpose() {
  return {ReplyKind::failed,
          "invalid args `purpose` for command `choose_folder`: expected \"export\" or \"import\""};
}

}  // namespace

bool answer_shell_command(Desktop& desktop, const BridgeCall& call, ReplyFn reply) {
  if (call.command != kCommand) return false;
  const Json* purpose = call.args.is_object() ? member(call.args, "purpose") : nullptr;
  const bool is_export = purpose && purpose->is_string() && *purpose == "export";
  const bool is_import = purpose && purpose->is_string() && *purpose == "import";
  if (!is_export && !is_import) {
    reply(bad_purpose());
    return true;
  }
  if (!desktop.view) {
    reply({ReplyKind::ok, "null"});
    return true;
  }
  // One chooser at a time: a second call while one is open brings that one forward.
  if (desktop.folder_chooser) {
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(desktop.folder_chooser.get()));
    reply({ReplyKind::failed, "a folder chooser is already open"});
    return true;
  }
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(desktop.view));
  GtkWindow* parent = GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      is_export ? "বইগুলো কোন ফোল্ডারে কপি করবে?" : "বইয়ের ফোল্ডারটি বেছে নাও", parent,
      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "বেছে নাও", "বাতিল");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), is_export);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start_folder().c_str());
  desktop.folder_chooser.reset(dialog);  // the one reference, from `new`
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response),
                        new OpenChooser{&desktop, std::move(reply)}, free_open, static_cast<GConnectFlags>(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return true;
}

}  // namespace ml
