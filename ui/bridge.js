// The page's only way to the native side. The window shell injects `window.mirolanta`
// ({ invoke, listen }) before any page script runs; nothing else in the page reads it.

// Where the native side takes the page's debug lines: "/_log" under the content base
// that `info` reports, and the window's content scheme until `info` has answered.
let logUrl = 'mirolanta://localhost/_log';

// Posts one debug line to the native side; the answer, and any failure, are ignored.
// A page interface that carries the lines itself (browser mode's, with its token, to the
// application's own listener) takes the 'mirolanta-log' event and cancels it, and the
// line is then not posted here. Nothing else prints a page's lines.
export function dlog(msg) {
  const body = '[ui] ' + location.href + ' :: ' + msg;
  let carried = false;
  try {
    carried = !window.dispatchEvent(new CustomEvent('mirolanta-log', { detail: body, cancelable: true }));
  } catch (e) { /* logging never disturbs the page */ }
  if (carried) return;
  try {
    fetch(logUrl, { method: 'POST', body: body }).catch(() => {});
  } catch (e) { /* as above */ }
}

// Uncaught errors and rejections reach the debug log.
export function logPageErrors() {
  window.addEventListener('error', (e) => {
    dlog('error ' + e.message + ' @' + e.filename + ':' + e.lineno);
  });
  window.addEventListener('unhandledrejection', (e) => {
    const r = e.reason;
    dlog('rejection ' + ((r && r.stack) || r));
  });
}

// Calls a native command; resolves with its JSON result, rejects with its error text.
// A bridge that throws instead of rejecting rejects all the same.
export function invoke(cmd, args) {
  dlog('invoke ' + cmd);
  return new Promise((resolve) => {
    resolve(window.mirolanta.invoke(cmd, args || {}));
  }).then((r) => {
    if (cmd === 'info' && r && typeof r.content_base === 'string') logUrl = r.content_base + '/_log';
    dlog('ok ' + cmd);
    return r;
  }, (e) => {
    dlog('fail ' + cmd + ' ' + e);
    throw e;
  });
}

// Subscribes for the life of the page; the handler receives { payload, … }.
export function listen(event, handler) {
  window.mirolanta.listen(event, handler);
}
