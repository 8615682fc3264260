// The page's only way to the native side. The window shell injects `window.mirolanta`
// ({ invoke, listen }) before any page script runs; nothing else in the page reads it.

// Where debug lines go besides the custom scheme: a function giving the content base,
// which in browser mode is the loopback content server that prints them.
let contentBase = () => undefined;

export function logAlsoTo(base) {
  contentBase = base;
}

// Posts one debug line to the native side; the answer, and any failure, are ignored.
export function dlog(msg) {
  const body = '[ui] ' + location.href + ' :: ' + msg;
  try {
    const url = navigator.userAgent.indexOf('Windows') >= 0
      ? 'http://mirolanta.localhost/_log' : 'mirolanta://localhost/_log';
    fetch(url, { method: 'POST', body: body }).catch(() => {});
  } catch (e) { /* logging never disturbs the page */ }
  try {
    const base = contentBase();
    if (typeof base === 'string' && base.indexOf('http://127.0.0.1') === 0) {
      fetch(base + '/_log', { method: 'POST', body: body, mode: 'no-cors' }).catch(() => {});
    }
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
