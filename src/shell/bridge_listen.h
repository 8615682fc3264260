#pragma once
// The `listen` half of window.mirolanta, the same in both shells' bridge scripts:
// handlers kept per event name in the script's `listeners` map; listen() returns a
// function that unsubscribes the handler. A string literal, so each bridge script
// stays one compile-time constant.
#define ML_BRIDGE_LISTEN_JS \
  R"JS(
  function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, []);
    listeners.get(event).push(handler);
    return () => {
      const list = listeners.get(event) || [];
      const i = list.indexOf(handler);
      if (i >= 0) list.splice(i, 1);
    };
  }
)JS"
