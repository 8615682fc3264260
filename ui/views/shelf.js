// The shelf ("#shelf") with its update banner, which opens the update dialog
// (views/updates.js), and the class server's panel (views/classroom.js).
import { bn, size } from '../format.js';
import { html } from '../html.js';
import { ICON } from '../icons.js';
import { badgeCounts, installedSize, sharedOutdated, shelfOrder, startNotices, updates } from '../model.js';
import { S, set, shell } from '../store.js';
import { draw } from '../dom.js';
import { coverHtml } from './cards.js';
import { updateDialog } from './updates.js';
import { whyView } from './why.js';
import { pendingView } from './pending.js';
import { continueView } from './reading.js';
import { classOn, classPanelView, refreshClass } from './classroom.js';

// The update entries of the shelf on screen, which its banner offers.
let offered = [];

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
    books.length || classOn() ? html`<div id="class-panel">${classPanelView()}</div>` : ''}`;
}

export function renderShelf() {
  offered = updates(S.manifest, S.lib);
  draw(shelfView(S, shell.loadError, offered));
  refreshClass();
}

export const actions = [
  { on: 'click', sel: '#view button.book[data-id]', run: (el) => {
    location.hash = '#book/' + encodeURIComponent(el.dataset.id);
  } },
  { on: 'click', sel: '#see-upd', run: () => updateDialog(offered) },
  { on: 'click', sel: '#view .notice-ok button', run: () => {
    set({ noticesRead: true });
    renderShelf();
  } },
];
