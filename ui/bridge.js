// The page's only way to the native side. The window shell injects `window.mirolanta`
// ({ invoke, listen }) before any page script runs; nothing else in the page reads it.

// Posts one debug line to the native side; the answer, and any failure, are ignored.
// In browser mode the custom scheme is not there: the page interface's transport takes
// the line from the event below and sends it, with its token, to the application's own
// listener. Nothing else prints a page's lines.
export function dlog(msg) {
  const body = '[ui] ' + location.href + ' :: ' + msg;
  try {
    const url = navigator.userAgent.indexOf('Windows') >= 0
      ? 'http://mirolanta.localhost/_log' : 'mirolanta://localhost/_log';
    fetch(url, { method: 'POST', body: body }).catch(() => {});
  } catch (e) { /* logging never disturbs the page */ }
  try {
    window.dispatchEvent(new CustomEvent('mirolanta-log', { detail: body }));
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
