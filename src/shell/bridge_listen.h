#pragma once
// The `listen` half of window.mirolanta, the same in both shells' bridge scripts:
// handlers kept per event name in the script's `listeners` map; listen() returns a
// function that unsubscribes the handler. A string literal, so each bridge script
// stays one compile-time constant.
#define ML_BRIDGE_LISTEN_JS                                                  \
  "\n"                                                                       \
  "  function listen(event, handler) {\n"                                    \
  "    if (!listeners.has(event)) listeners.set(event, []);\n"              \
  "    listeners.get(event).push(handler);\n"                                \
  "    return () => {\n"                                                     \
  "      const list = listeners.get(event) || [];\n"                         \
  "      const i = list.indexOf(handler);\n"                                 \
  "      if (i >= 0) list.splice(i, 1);\n"                                   \
  "    };\n"                                                                 \
  "  }\n"
