// The command bridge and the events of the desktop window.
//
// Only the application's own pages may call commands. The page interface is injected
// only into pages of the pages origin, and a message is refused unless the web view
// shows such a page when it arrives: the message itself cannot tell which page sent
// it, and every page of the web view, lesson pages included, can post to the handler.
#include <string>

#include "app/app.h"
#include "shell/bridge_listen.h"
#include "shell/gtk/desktop.h"
#include "shell/gtk/desktop_internal.h"

namespace ml {

namespace {

constexpr const char* kHandlerName = "mirolanta";

// window.mirolanta for the desktop window. Messages and replies travel as JSON text.
constexpr const char* kBridgeScript = R"JS((() => {
  'use strict';
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mirolanta;
  const listeners = new Map();
  function text(e) {
    return typeof e === 'string' ? e : String(e && e.message !== undefined ? e.message : e);
  }
  function invoke(cmd, args) {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject(text(e));
    }
    if (!port) return Promise.reject('command bridge unavailable');
    return port.postMessage(message).then((reply) => JSON.parse(reply), (e) => { throw text(e); });
  }
)JS" ML_BRIDGE_LISTEN_JS R"JS(  Object.defineProperty(window, '__mirolantaEvent', {
    value: (message) => {
      for (const handler of (listeners.get(message.event) || []).slice()) {
        try { handler(message); } catch (e) { setTimeout(() => { throw e; }); }
      }
    },
  });
  Object.defineProperty(window, 'mirolanta', {
    value: Object.freeze({ invoke, listen }),
    enumerable: true,
  });
})();
)JS";

std::string dump(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// Answers one call on the main thread and releases what the call held.
void reply(WebKitScriptMessageReply* reply, JSCContext* context, const Result<Json>& result) {
  if (result) {
    JSCValue* value = jsc_value_new_string(context, dump(*result).c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply, result.error().c_str());
  }
  webkit_script_message_reply_unref(reply);
  g_object_unref(context);
}

// Delivers one call: refused unless the web view shows an application page, then run
// at once (cancel_download) or as a task on the command pool. Answers exactly once.
void deliver(Desktop& desktop, JSCValue* value, WebKitScriptMessageReply* message_reply) {
  if (!is_app_uri(webkit_web_view_get_uri(desktop.view))) {
    webkit_script_message_reply_return_error_message(
        message_reply, "commands are only for the application's own pages");
    return;
  }
  Json message;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = Json::parse(text, nullptr, false);
    g_free(text);
  }
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    webkit_script_message_reply_return_error_message(message_reply, "malformed command message");
    return;
  }
  auto command = std::make_shared<std::string>(message["cmd"].get<std::string>());
  auto args = std::make_shared<Json>(message.contains("args") ? message["args"] : Json::object());

  if (runs_inline(*command)) {
    Result<Json> result = dispatch(*desktop.app, *command, *args);
    webkit_script_message_reply_ref(message_reply);
    reply(message_reply, JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), result);
    return;
  }
  auto task = [&desktop, command, args, message_reply,
               context = jsc_value_get_context(value)] {
    auto result = std::make_shared<Result<Json>>(dispatch(*desktop.app, *command, *args));
    on_main([message_reply, context, result] { reply(message_reply, context, *result); });
  };
  // Held until the task has answered on the main thread.
  webkit_script_message_reply_ref(message_reply);
  g_object_ref(jsc_value_get_context(value));
  desktop.commands->post(std::move(task));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* message_reply,
                    gpointer data) {
  try {
    deliver(*static_cast<Desktop*>(data), value, message_reply);
  } catch (...) {
    // Only allocation can fail before the call is answered or handed to a task.
    webkit_script_message_reply_return_error_message(message_reply, "internal error");
  }
  return TRUE;
}

}  // namespace

void install_bridge(Desktop& desktop, WebKitUserContentManager* manager) {
  const std::string allowed = std::string(kDesktopPagesOrigin) + "/*";
  const char* const allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(
      kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      allow_list, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);

  g_signal_connect(manager, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(on_message), &desktop);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr);

  desktop.app->emit = [&desktop](std::string_view event, const Json& payload) {
    std::string script;
    try {
      Json message = Json::object();
      message["event"] = std::string(event);
      message["payload"] = payload;
      script = "window.__mirolantaEvent && window.__mirolantaEvent(" + dump(message) + ");";
    } catch (...) {
      return;
    }
    on_main([&desktop, script = std::move(script)] {
      // Lesson pages never see the application's events.
      if (!is_app_uri(webkit_web_view_get_uri(desktop.view))) return;
      webkit_web_view_evaluate_javascript(desktop.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    });
  };
}

}  // namespace ml
