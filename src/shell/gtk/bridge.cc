// The desktop window's transport for the command bridge: messages with a reply from
// the page, script evaluation for events.
//
// Only the application's own pages may call commands. The page interface is injected
// only into pages of the pages origin, and a message is refused unless the web view
// shows such a page when it arrives: the message itself cannot tell which page sent
// it, and every page of the web view, lesson pages included, can post to the handler.
#include <memory>
#include <string>

#include "shell/bridge/bridge.h"
#include "shell/gtk/desktop.h"
#include "shell/gtk/desktop_internal.h"

namespace ml {

namespace {

constexpr const char* kHandlerName = "mirolanta";

// Calls travel as JSON text {"cmd", "args"} to the message handler, whose reply is
// the result's JSON text; events arrive as calls of window.__mirolantaEvent, which
// only the application's pages have.
constexpr const char* kDesktopTransport = R"JS((deliver, text) => {
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mirolanta;
  Object.defineProperty(window, '__mirolantaEvent', { value: deliver });
  return (cmd, args) => {
    const message = JSON.stringify({ cmd, args });
    if (!port) throw 'command bridge unavailable';
    return port.postMessage(message).then((reply) => JSON.parse(reply), (e) => { throw text(e); });
  };
})JS";

struct ReplyUnref {
  void operator()(WebKitScriptMessageReply* reply) const { webkit_script_message_reply_unref(reply); }
};

// What answering one call needs, held from its arrival until its answer.
struct PendingReply {
  std::unique_ptr<WebKitScriptMessageReply, ReplyUnref> reply;
  GObjectPtr<JSCContext> context;  // where the reply's value is made
};

// Answers on the main thread and lets go of the references there. A window that has
// begun to close gets no answer: its page is going away with it.
void answer(const Desktop& desktop, PendingReply& pending, const BridgeReply& r) {
  if (desktop.view && pending.reply) {
    if (r.kind == ReplyKind::ok) {
      g_autoptr(JSCValue) value = jsc_value_new_string(pending.context.get(), r.text.c_str());
      webkit_script_message_reply_return_value(pending.reply.get(), value);
    } else {
      webkit_script_message_reply_return_error_message(pending.reply.get(), r.text.c_str());
    }
  }
  pending.reply.reset();
  pending.context.reset();
}

std::string message_text(JSCValue* value) {
  if (!jsc_value_is_string(value)) return {};
  g_autofree char* text = jsc_value_to_string(value);
  return text ? text : "";
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  Desktop& desktop = *static_cast<Desktop*>(data);
  try {
    auto pending = std::make_shared<PendingReply>();
    pending->reply.reset(webkit_script_message_reply_ref(reply));
    pending->context = hold(jsc_value_get_context(value));
    deliver_call(desktop.bridge,
                 {[&desktop] { return desktop.view && is_app_uri(webkit_web_view_get_uri(desktop.view)); },
                  [value] { return read_call_message(message_text(value)); },
                  [&desktop, pending](const BridgeReply& r) { answer(desktop, *pending, r); }});
  } catch (...) {
    // Only allocation can fail before the call is handed to the bridge.
    webkit_script_message_reply_return_error_message(reply, "internal error");
  }
  return TRUE;
}

}  // namespace

void install_bridge(Desktop& desktop, WebKitUserContentManager* manager) {
  desktop.bridge.commands = app_commands(*desktop.app);
  desktop.bridge.run_pooled = [&desktop](std::function<void()> task) {
    desktop.commands->post(std::move(task));
  };
  desktop.bridge.post_to_ui = on_main;
  desktop.bridge.shell_command = [&desktop](const BridgeCall& call, ReplyFn reply) {
    return answer_shell_command(desktop, call, std::move(reply));
  };
  desktop.app->folder_chooser = true;
  desktop.bridge.push_event = [&desktop](std::string message) {
    on_main([&desktop, script = "window.__mirolantaEvent && window.__mirolantaEvent(" + message + ");"] {
      // Lesson pages never see the application's events.
      if (!desktop.view || !is_app_uri(webkit_web_view_get_uri(desktop.view))) return;
      webkit_web_view_evaluate_javascript(desktop.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    });
  };
  // Results and event messages stay ASCII: events become script source.
  desktop.bridge.ascii_json = true;

  const std::string source = page_script(kDesktopTransport);
  const std::string allowed = std::string(kDesktopPagesOrigin) + "/*";
  const char* const allow_list[] = {allowed.c_str(), nullptr};
  g_autoptr(WebKitUserScript) script = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      allow_list, nullptr);
  webkit_user_content_manager_add_script(manager, script);

  g_signal_connect(manager, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(on_message), &desktop);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr);

  desktop.app->emit = [&desktop](std::string_view event, const Json& payload) {
    emit_event(desktop.bridge, event, payload);
  };
}

}  // namespace ml
