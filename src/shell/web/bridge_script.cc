// The page interface of browser mode. It gives the page the same global object as
// the desktop window: window.mirolanta.invoke(cmd, args) and .listen(event, fn).
// The token comes from the address the server printed; it is kept for the tab so
// that a return to the shell page without the query still reaches the commands.
// It is then taken out of the address before the page script runs, so nothing that
// reports the page's address (the page's debug lines, history, a copied link)
// carries it.
#include "shell/bridge_listen.h"
#include "shell/web/web_server.h"

namespace ml {

const char* const kWebBridgeScript = R"JS((() => {
  'use strict';
  const KEY = 'mirolanta-token';
  const query = new URLSearchParams(location.search);
  let token = query.get('token') || '';
  let kept = false;
  try {
    if (token) sessionStorage.setItem(KEY, token);
    else token = sessionStorage.getItem(KEY) || '';
    kept = true;
  } catch (_) {}
  // Without the tab's storage the address is the only copy a reload could use.
  if (kept && query.has('token')) {
    // The other parameters stay exactly as written.
    const rest = location.search.slice(1).split('&').filter((part) => {
      if (!part) return false;
      try {
        return decodeURIComponent(part.split('=')[0].replace(/\+/g, ' ')) !== 'token';
      } catch (_) {
        return true;
      }
    }).join('&');
    try {
      history.replaceState(history.state, '',
                           location.pathname + (rest ? '?' + rest : '') + location.hash);
    } catch (_) {}
  }

  const listeners = new Map();
  function deliver(message) {
    const handlers = listeners.get(message && message.event);
    if (!handlers) return;
    for (const handler of handlers.slice()) {
      try { handler(message); } catch (e) { setTimeout(() => { throw e; }); }
    }
  }
  const events = new EventSource('/_events?token=' + encodeURIComponent(token));
  events.onmessage = (e) => {
    let message;
    try { message = JSON.parse(e.data); } catch (_) { return; }
    deliver(message);
  };

  async function invoke(cmd, args) {
    let response, text;
    try {
      response = await fetch('/_ipc/' + encodeURIComponent(String(cmd)), {
        method: 'POST',
        headers: { 'content-type': 'application/json', 'x-mirolanta-token': token },
        body: JSON.stringify(args === undefined || args === null ? {} : args),
      });
      text = await response.text();
    } catch (e) {
      throw String(e && e.message !== undefined ? e.message : e);
    }
    if (!response.ok) throw text;
    return JSON.parse(text);
  }

)JS" ML_BRIDGE_LISTEN_JS R"JS(
  Object.defineProperty(window, 'mirolanta', {
    value: Object.freeze({ invoke, listen }),
    enumerable: true,
  });
})();
)JS";

}  // namespace ml
