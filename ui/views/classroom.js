// The class server's panel on the shelf: the teacher turns it on, the phones of the
// class open the address it shows (typed, or from its QR code), and it is turned off
// again with one button. "চালু রাখো" keeps it on across restarts.
import { bn } from '../format.js';
import { html, raw } from '../html.js';
import { byId } from '../dom.js';
import { invoke } from '../bridge.js';
import { route } from '../router.js';

// The last class_status answer; null until the first one.
let status = null;
let failure = null;
let busy = false;
let timer = null;

// The QR encoder (qrcode-generator, embedded with the pages as "vendor/qrcode.js"), loaded
// the first time an address is shown.
let qrcode = null;

// How often the number of phones is asked for while the panel is on screen.
const POLL_MS = 5000;

function qrSvg(url) {
  if (!qrcode) return '';
  const qr = qrcode(0, 'M');
  qr.addData(url);
  qr.make();
  return raw(qr.createSvgTag({ cellSize: 5, margin: 2, scalable: true, alt: url }));
}

// Whether the server was on at the last answer: the shelf then keeps the panel, and its
// stop button, also when it has no books.
export function classOn() {
  return Boolean(status && status.on);
}

export function classPanelView() {
  const err = failure ? html`<div class="err">ক্লাসের ফোনে পড়ানো চালু হয়নি (${failure})।</div>` : '';
  const keep = html`<label class="class-keep"><input type="checkbox" id="class-keep"${
    status && status.keep ? raw(' checked') : ''}> চালু রাখো</label>`;
  if (!status || !status.on) {
    return html`${err}<p class="class-off"><button type="button" class="btn btn-ghost" id="class-start"${
      busy ? raw(' disabled') : ''}>ক্লাসের ফোনে পড়াও</button>${keep}</p>`;
  }
  const urls = status.urls || [];
  return html`${err}<section class="class-on" aria-label="ক্লাসের ফোনে পড়াও"><h2>ক্লাসের ফোনে পড়ানো চলছে</h2><p class="sub">একই ওয়াই-ফাইয়ে থাকা ফোনের ব্রাউজারে এই ঠিকানা খোলো, বা কিউআর কোডটি স্ক্যান করো।</p><div class="class-urls">${
    urls.map((u) => html`<figure class="class-url">${qrSvg(u)}<figcaption>${u}</figcaption></figure>`)
  }</div><p class="class-phones" id="class-phones">${bn(status.phones || 0)}টি ফোন পড়ছে</p><p class="class-actions"><button type="button" class="btn btn-main" id="class-stop"${
    busy ? raw(' disabled') : ''}>বন্ধ করো</button>${keep}</p></section>`;
}

function redraw() {
  const panel = byId('class-panel');
  if (panel) panel.innerHTML = String(classPanelView());
  clearTimeout(timer);
  timer = null;
  if (panel && status && status.on) timer = setTimeout(refreshClass, POLL_MS);
  if (panel && status && status.on && !qrcode) {
    import('../vendor/qrcode.js').then((m) => { qrcode = m.default; redraw(); }, () => {});
  }
}

// Asks for the state again and draws the panel, while it is on screen.
// A server found on (kept on, or started with the program) on a shelf without books
// brings the panel there.
export function refreshClass() {
  return invoke('class_status').then((s) => {
    const appeared = !classOn() && s && s.on;
    status = s;
    if (appeared && !byId('class-panel') && (location.hash === '' || location.hash === '#shelf')) route();
  }, () => {}).then(redraw);
}

function run(cmd, args) {
  busy = true;
  failure = null;
  redraw();
  return invoke(cmd, args).then((s) => { status = s; }, (e) => { failure = String(e); })
    .then(() => { busy = false; redraw(); });
}

function keepTicked() {
  const box = byId('class-keep');
  return Boolean(box && box.checked);
}

export const actions = [
  { on: 'click', sel: '#class-start', run: () => run('start_class', { keep: keepTicked() }) },
  { on: 'click', sel: '#class-stop', run: () => run('stop_class') },
  // While on, the choice is saved at once; while off, it goes with the start.
  { on: 'change', sel: '#class-keep', run: () => {
    if (status && status.on) run('start_class', { keep: keepTicked() });
  } },
];
