// window.mirolanta, the one page-side interface of every shell: invoke(cmd, args)
// resolves with the command's JSON result or rejects with its error text;
// listen(event, handler) calls the handler with each {event, payload} message of that
// name and returns the function that stops it. Only the transport differs by shell.
#include <string>

#include "shell/bridge/bridge.h"

namespace ml {

namespace {

constexpr const char* kBefore = R"JS((() => {
  'use strict';
  const listeners = new Map();
  function text(e) {
    return typeof e === 'string' ? e : String(e && e.message !== undefined ? e.message : e);
  }
  // A handler that throws is reported on its own and keeps no other from its turn.
  function deliver(message) {
    for (const handler of (listeners.get(message && message.event) || []).slice()) {
      try { handler(message); } catch (e) { setTimeout(() => { throw e; }); }
    }
  }
  function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, []);
    listeners.get(event).push(handler);
    return () => {
      const list = listeners.get(event) || [];
      const i = list.indexOf(handler);
      if (i >= 0) list.splice(i, 1);
    };
  }
  const send = ()JS";

constexpr const char* kAfter = R"JS()(deliver, text);
  function invoke(cmd, args) {
    try {
      return send(String(cmd), args === undefined || args === null ? {} : args);
    } catch (e) {
      return Promise.reject(text(e));
    }
  }
  Object.defineProperty(window, 'mirolanta', {
    value: Object.freeze({ invoke, listen }),
    enumerable: true,
  });
})();
)JS";

}  // namespace

std::string page_script(std::string_view transport) {
  std::string script = kBefore;
  script += transport;
  script += kAfter;
  return script;
}

}  // namespace ml
