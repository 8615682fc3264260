// The book chooser ("#download"): the catalogue's books by class or by search, ticked
// into a plan, with a summary bar of what the download costs.
import { size } from '../format.js';
import { html } from '../html.js';
import { ICON } from '../icons.js';
import { chooserClasses, chooserList, coverUrl, defaultClass, libBook, pickedSummary, query } from '../model.js';
import { S, set } from '../store.js';
import { byId, draw } from '../dom.js';
import { refresh } from '../load.js';
import { route } from '../router.js';
import { startDownload } from '../jobs.js';
import { pickCard, sumView } from './cards.js';
import { triedView, whyView } from './why.js';
import { pendingView } from './pending.js';
import { announce, forgetErrors } from './live.js';

// The classes whose chips are on screen.
let chips = [];

export function noCatalogueView(s) {
  return html`<h1>বই ডাউনলোড</h1>${whyView(s.errorKind)}<div class="err">বইয়ের তালিকা আনতে ইন্টারনেট লাগবে। ${
    s.error ? html`(${s.error})` : ''}</div>${triedView(s)}<p><button type="button" class="btn btn-main" id="retry">আবার চেষ্টা করো</button></p>${
    shareInView(true)}`;
}

function pickView(s, b, q) {
  const have = !!libBook(s.lib, b.id);
  return pickCard(b, { have, on: !have && s.picked.has(b.id), url: coverUrl(s.info, s.online, b, have), withClass: !!q });
}

// The chooser with a catalogue, for the class `s.cls` or the query `s.q`. The summary
// bar is drawn empty; `paintSum` fills it.
export function chooserView(s) {
  const q = query(s.q);
  const list = chooserList(s.manifest, s.cls, s.q);
  return html`<h1>কোন বইগুলো অফলাইনে রাখতে চাও?</h1><p class="sub">বই বেছে নিলে তার সব অধ্যায় (অ্যানিমেশন, খেলা আর কুইজসহ) তোমার কম্পিউটারে নেমে আসবে। পরে যেকোনো সময় আরও বই যোগ করতে পারবে।</p>${
    s.online ? '' : html`<div class="offline-note">${whyView(s.errorKind)}${triedView(s)}</div>`}${pendingView(s)}${shareInView(false)}<div class="chips" role="group" aria-label="শ্রেণি">${
    chooserClasses(s.manifest).map((c) => html`<button type="button" class="chip" data-cls="${c.n}" aria-pressed="${!q && c.n === s.cls}">${
      String(c.label).replace(' শ্রেণি', '')}</button>`)
  }</div><input type="search" class="search" id="q" placeholder="বইয়ের নাম দিয়ে খোঁজো…" aria-label="বই খোঁজো" value="${s.q}">${
    list.length ? html`<div class="list">${list.map((b) => pickView(s, b, q))}</div>` : noneView(s)
  }<div class="bar-bottom"><div class="in" id="sum"></div></div>`;
}

// An empty list: a search says what it looked for and where the books are instead.
function noneView(s) {
  const q = String(s.q).trim();
  if (!q) return html`<p class="sub">কোনো বই পাওয়া যায়নি।</p>`;
  return html`<p class="sub none" role="status">“${q}” খুঁজে কোনো বই পাওয়া যায়নি। ওপরের শ্রেণির বোতাম থেকে বই বেছে দেখো, অথবা শ্রেণির নম্বর লিখে খোঁজো।</p>`;
}

// The way to books without internet: a folder copied from another computer, or one
// computer of the school network. Offline it says so first.
function shareInView(offline) {
  return html`<p class="share-in">${offline ? html`<span>ইন্টারনেট নেই? অন্য কম্পিউটার থেকে পেনড্রাইভে আনা বই বা স্কুলের নেটওয়ার্ক থেকেও বই নিতে পারো।</span> ` : ''}<a class="btn btn-ghost" id="share-in" href="#import">${
    ICON.usb} পেনড্রাইভ বা নেটওয়ার্ক থেকে আনো</a></p>`;
}

export function renderDownload() {
  if (!S.manifest) {
    draw(noCatalogueView(S));
    return;
  }
  // The first class shown stays chosen until a chip is pressed.
  if (S.cls == null && chooserClasses(S.manifest).length) set({ cls: defaultClass(S.manifest) });
  chips = chooserClasses(S.manifest);
  draw(chooserView(S));
  paintSum();
}

// A catalogue known only from the saved copy cannot be downloaded from: the button
// waits, says why, and a retry sits beside it.
export function summaryView(s) {
  const sum = pickedSummary(s.manifest, s.lib, s.picked);
  const go = s.online
    ? html`<button type="button" class="btn btn-main" id="go"${sum.books.length ? '' : html` disabled`}>${ICON.down} ডাউনলোড শুরু করো</button>`
    : html`<button type="button" class="btn btn-ghost" id="retry">আবার চেষ্টা করো</button><button type="button" class="btn btn-main" id="go" disabled>ইন্টারনেট সংযোগ নেই</button>`;
  const free = s.info && typeof s.info.free_bytes === 'number'
    ? html`<div class="free">ফাঁকা জায়গা ${size(s.info.free_bytes)}</div>` : '';
  if (!sum.books.length) return html`${sumView(sum)}${free}${go}`;
  return html`${sumView(sum)}${free}<button type="button" class="btn btn-ghost" id="clear">বাছাই মুছো</button>${go}`;
}

// Redraws the summary bar alone, so ticking a book leaves the list as it is.
export function paintSum() {
  const el = byId('sum');
  if (!el) return;
  el.innerHTML = String(summaryView(S));
}

// Draws the chooser for the box's text and puts the caret back at the end of it.
function search(box) {
  set({ q: box.value });
  renderDownload();
  const nb = byId('q');
  nb.focus();
  nb.setSelectionRange(nb.value.length, nb.value.length);
  // A search that finds nothing says so to a screen reader, which stays in the box.
  const none = document.querySelector('#view .none');
  if (none) announce(none.textContent);
}

export const actions = [
  // The button shows that it works until the answer redraws the screen.
  { on: 'click', sel: '#retry', run: (el) => {
    el.disabled = true;
    el.textContent = 'আবার চেষ্টা হচ্ছে…';
    // A retry that fails again is said again.
    forgetErrors();
    refresh().then(route);
  } },
  { on: 'click', sel: '#view .chip', run: (el) => {
    const c = chips.find((x) => String(x.n) === el.dataset.cls);
    set({ cls: c ? c.n : S.cls, q: '' });
    renderDownload();
  } },
  // An input method still composing a letter keeps its box until the letter is done.
  { on: 'input', sel: '#q', run: (el, e) => {
    if (e.isComposing) { set({ q: el.value }); return; }
    search(el);
  } },
  { on: 'compositionend', sel: '#q', run: search },
  { on: 'change', sel: '#view .pick input[type=checkbox]', run: (el) => {
    if (el.checked) S.picked.add(el.dataset.id);
    else S.picked.delete(el.dataset.id);
    el.closest('.pick').classList.toggle('on', el.checked);
    paintSum();
  } },
  { on: 'click', sel: '#clear', run: () => { S.picked.clear(); renderDownload(); } },
  { on: 'click', sel: '#go', run: () => {
    startDownload({ books: Array.from(S.picked), chapters: null }, 'download');
  } },
];
