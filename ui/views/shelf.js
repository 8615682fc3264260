// The shelf ("#shelf") with its update banner, and the update consent dialog.
import { bn, date, size } from '../format.js';
import { html } from '../html.js';
import { ICON } from '../icons.js';
import { badgeCounts, installedSize, sharedOutdated, shelfOrder, startNotices, updatePlan, updates } from '../model.js';
import { S, set, shell } from '../store.js';
import { byId, draw } from '../dom.js';
import { coverHtml } from './cover.js';
import { closeModal, openModal } from './modal.js';
import { startDownload } from './progress.js';
import { whyView } from './why.js';
import { pendingView } from './pending.js';
import { continueView } from './reading.js';
import { route } from '../router.js';
import * as classroom from './classroom.js';

// The update entries of the shelf on screen, which its banner offers.
let offered = [];
// The open update dialog: its entries and whether the shared files are due with them.
let dialog = { ups: [], shared: false };

function bannerView(ups) {
  const headline = ups.length
    ? bn(ups.length) + 'টি অধ্যায়ের নতুন সংস্করণ এসেছে' : 'পাঠের সাধারণ ফাইলের নতুন সংস্করণ এসেছে';
  return html`<div class="update">${ICON.spark}<div class="txt"><b>${headline}</b><span>আমরা নিয়মিত অধ্যায় ঠিক করি ও নতুন অধ্যায় যোগ করি। তুমি চাইলে এখনই হালনাগাদ করে নিতে পারো।</span></div><button type="button" class="btn btn-main" id="see-upd">দেখো ও আপডেট করো</button></div>`;
}

function bookCard(s, b, updateCount) {
  const badge = updateCount ? html`<span class="badge">${bn(updateCount)}টি নতুন</span>` : '';
  return html`<button type="button" class="book" data-id="${b.id}">${coverHtml(s, b, badge)}<span class="bt">${b.title}</span><span class="bs">${b.class_label} · ${bn(b.chapters.length)}টি অধ্যায়</span></button>`;
}

// What the start did on its own, such as bringing the library back after its file was
// damaged; just above the unfinished download it may have offered.
// "ঠিক আছে" puts them away for the rest of this run.
function noticesView(s) {
  if (s.noticesRead) return [];
  return startNotices(s.info).map((n) => html`<div class="err notice" role="status" data-kind="${String(n.kind)}">${n.text}<p class="notice-ok"><button type="button" class="btn btn-ghost">ঠিক আছে</button></p></div>`);
}

const problemText = (problem) => `সার্ভারের সাথে যোগাযোগ হয়নি (${problem})। ইন্টারনেট সংযোগ দেখে অ্যাপটি আবার খোলো।`;
const RETRY = html`<p><button type="button" class="btn btn-ghost" id="retry">আবার চেষ্টা করো</button></p>`;

// A computer offline by design (its books came from a folder) reads its shelf as it is:
// one calm line, the catalogue's failure folded beneath it with its retry.
function offlineView(problem) {
  return html`<div class="offline-calm" role="status"><p>ইন্টারনেট নেই — তাকের বইগুলো পড়া যাবে</p><details><summary>বিস্তারিত</summary><p class="tech">${problemText(problem)}</p>${RETRY}</details></div>`;
}

const EMPTY = html`<div class="empty">${ICON.shelf}<h2>তাক এখনো ফাঁকা</h2><p>যে বইগুলো ইন্টারনেট ছাড়া পড়তে চাও, সেগুলো ডাউনলোড করে নাও।</p><a class="btn btn-main" href="#download">${ICON.down} বই বেছে নাও</a></div>`;

// The shelf for the state `s`, the start-up failure `loadError` and the update entries `ups`.
export function shelfView(s, loadError, ups) {
  const banner = (ups.length > 0 || sharedOutdated(s.manifest, s.lib)) && s.online && !s.dismissed;
  const books = shelfOrder(s.lib, s.manifest);
  const badges = badgeCounts(ups);
  const problem = loadError || (!s.manifest && s.error);
  // Books to read and no network to reach: nothing is wrong with the shelf.
  const calm = !loadError && books.length > 0 && s.errorKind === 'network';
  const summary = books.length
    ? bn(books.length) + 'টি বই অফলাইনে আছে, মোট ' + size(installedSize(s.lib, books)) + '। ইন্টারনেট ছাড়াই যেকোনো অধ্যায় খোলো।'
    : '';
  return html`<h1>আমার তাক</h1><p class="sub">${summary}</p>${
    books.length ? html`<p class="share-out"><a class="btn btn-ghost" id="share-out" href="#export">${ICON.usb} অন্য কম্পিউটারে নাও</a></p>` : ''}${
    problem && calm ? offlineView(problem) : ''}${
    problem && !calm ? html`${loadError ? '' : whyView(s.errorKind)}<div class="err">${problemText(problem)}</div>${
      loadError ? '' : RETRY}` : ''}${
    banner ? bannerView(ups) : ''}${noticesView(s)}${pendingView(s)}${
    books.length ? continueView(s) : ''}${
    books.length
      ? html`<div class="shelf">${books.map((b) => bookCard(s, b, badges[b.id]))}</div><div class="shelf-wood"></div>`
      : EMPTY}${
    books.length || classroom.classOn() ? html`<div id="class-panel">${classroom.classPanelView()}</div>` : ''}`;
}

export function renderShelf() {
  offered = updates(S.manifest, S.lib);
  draw(shelfView(S, shell.loadError, offered));
  classroom.refreshClass();
}

export function updateDialogView(s, ups, shared) {
  return html`<h2>নতুন সংস্করণ এসেছে</h2><p class="sub">নিচের অধ্যায়গুলো সার্ভারে হালনাগাদ হয়েছে বা নতুন যোগ হয়েছে। কোনগুলো আপডেট করবে বেছে নাও; বাকিগুলো আগের মতোই থাকবে।</p><div class="upd-list">${
    ups.map((u, i) => html`<label class="upd-item"><input type="checkbox" checked data-i="${i}"><span class="ut"><b><span class="kind ${u.kind}">${
      u.kind === 'new' ? 'নতুন অধ্যায়' : 'হালনাগাদ'}</span> ${u.ch.label}: ${u.ch.title}</b><small>${u.book.title} · ${u.book.cls.label}${
      u.ch.updated ? ' · ' + date(u.ch.updated) : ''} · ${size(u.ch.size)}</small></span></label>`)
  }${shared
    ? html`<label class="upd-item"><input type="checkbox" checked disabled><span class="ut"><b><span class="kind upd">হালনাগাদ</span> পাঠের সাধারণ ফাইল</b><small>সব অধ্যায়ে লাগে এমন স্টাইল ও স্ক্রিপ্ট · ${size(s.manifest.shared.size)} পর্যন্ত</small></span></label>`
    : ''}</div><div class="actions"><button type="button" class="btn btn-ghost" id="later">পরে মনে করিয়ে দিও</button><button type="button" class="btn btn-main" id="do-upd">আপডেট করো</button></div>`;
}

// Whether the shared files are due is settled when the dialog opens.
export function updateDialog(ups) {
  dialog = { ups, shared: sharedOutdated(S.manifest, S.lib) };
  openModal(updateDialogView(S, ups, dialog.shared));
}

export const actions = [
  ...classroom.actions,
  { on: 'click', sel: '#view button.book[data-id]', run: (el) => {
    location.hash = '#book/' + encodeURIComponent(el.dataset.id);
  } },
  { on: 'click', sel: '#see-upd', run: () => updateDialog(offered) },
  { on: 'click', sel: '#view .notice-ok button', run: () => {
    set({ noticesRead: true });
    renderShelf();
  } },
  // Putting the offer off hides the banner until the next finished download; the screen
  // the dialog was opened from (the shelf, or a book page) is drawn again.
  { on: 'click', sel: '#later', run: () => {
    set({ dismissed: true });
    closeModal();
    route();
  } },
  { on: 'click', sel: '#do-upd', run: () => {
    const ticked = [];
    byId('modal').querySelectorAll('input[data-i]').forEach((x) => {
      if (x.checked) ticked.push(dialog.ups[Number(x.dataset.i)]);
    });
    closeModal();
    const plan = updatePlan(ticked, dialog.shared, S.lib);
    if (plan) startDownload(plan, 'update');
  } },
];
