// The transport of browser mode's page interface: commands go out as
// POST /_ipc/<command> with the token header, events come in from the event stream,
// and the page's debug lines go out as POST /_log with the token header.
// The token comes from the address the server printed; it is kept for the tab so
// that a return to the shell page without the query still reaches the commands.
// It is then taken out of the address before the page script runs, so nothing that
// reports the page's address (the page's debug lines, history, a copied link)
// carries it, and the page's answer is never cached (no-store). What the browser still
// keeps, the tab's storage and its restore data, holds a token that only this process
// accepts, over loopback: each start makes a new one, and whoever can read those files
// while it runs is the user whose files they are.
#include "shell/bridge/bridge.h"
#include "shell/web/web_server.h"

namespace ml {

namespace {

constexpr const char* kWebTransport = R"JS((deliver, text) => {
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

  // The page's debug lines (the 'mirolanta-log' event of its dlog) reach the
  // application's standard error only through its own listener, with the token; the
  // event is cancelled so that the page sends them nowhere else.
  window.addEventListener('mirolanta-log', (e) => {
    e.preventDefault();
    try {
      fetch('/_log', {
        method: 'POST', headers: { 'x-mirolanta-token': token }, body: String(e.detail),
      }).catch(() => {});
    } catch (_) {}
  });

  const events = new EventSource('/_events?token=' + encodeURIComponent(token));
  events.onmessage = (e) => {
    let message;
    try { message = JSON.parse(e.data); } catch (_) { return; }
    deliver(message);
  };

  return async (cmd, args) => {
    let response, body;
    try {
      response = await fetch('/_ipc/' + encodeURIComponent(cmd), {
        method: 'POST',
        headers: { 'content-type': 'application/json', 'x-mirolanta-token': token },
        body: JSON.stringify(args),
      });
      body = await response.text();
    } catch (e) {
      throw text(e);
    }
    if (!response.ok) throw body;
    return JSON.parse(body);
  };
})JS";

}  // namespace

// Built at start-up from constants only; nothing reads it before main runs.
const std::string kWebBridgeScript = page_script(kWebTransport);

}  // namespace ml
