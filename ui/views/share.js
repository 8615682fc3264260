// Sharing books between computers without internet. "#export" copies installed books
// into a folder (a USB drive, say) laid out like the content server; "#import" reads
// such a folder, or a computer of the school network that serves one, shows the books
// it offers with the chooser's cards and summary (views/cards.js), and brings the
// ticked ones onto the shelf through an ordinary download job that checks every file.
// Both jobs run on the progress screen.
import { errText, size } from '../format.js';
import { html } from '../html.js';
import { ICON } from '../icons.js';
import { coverUrl, exportSummary, newProgress, offerList, pickedSummary, shelfOrder, sourceLabel } from '../model.js';
import { S, sharing } from '../store.js';
import { byId, draw } from '../dom.js';
import { invoke } from '../bridge.js';
import { startJob } from '../jobs.js';
import { pickCard, sumView } from './cards.js';

// The path field, with the platform's folder chooser beside it where the window has one.
function folderField(id, value, purpose, placeholder, withChooser) {
  return html`<div class="folder"><input type="text" class="path" id="${id}" value="${value}" placeholder="${placeholder}" aria-label="ফোল্ডারের পথ" spellcheck="false" autocomplete="off">${
    withChooser ? html`<button type="button" class="btn btn-ghost" id="pick-${purpose}" data-purpose="${purpose}">ফোল্ডার বেছে নাও</button>` : ''}</div>`;
}

const chooserAvailable = (s) => !!(s.info && s.info.folder_chooser === true);

// --- copying to another computer --------------------------------------------------

// An installed book as the chooser's card draws it.
const asCard = (b) => Object.assign({}, b, { cls: { label: b.class_label } });

export function exportView(s, st) {
  const books = shelfOrder(s.lib, s.manifest);
  if (!books.length) {
    return html`<h1>অন্য কম্পিউটারে নাও</h1><p class="sub">তাকে এখনো কোনো বই নেই। আগে বই ডাউনলোড করো বা অন্য কম্পিউটার থেকে আনো।</p><p><a class="btn btn-main" href="#download">${ICON.down} বই বেছে নাও</a></p>`;
  }
  const all = books.every((b) => st.out.has(b.id));
  return html`<h1>অন্য কম্পিউটারে নাও</h1><p class="sub">তাকের বইগুলো একটি ফোল্ডারে কপি করো, যেমন পেনড্রাইভে। যে কম্পিউটারে ইন্টারনেট নেই, সেখানে মিরোলান্তা এই ফোল্ডার থেকে বইগুলো তুলে নেবে; প্রতিটি ফাইল মিলিয়ে দেখে তবেই তোলে।</p><div class="step"><h2>১. কোন বইগুলো নেবে?</h2><button type="button" class="btn btn-ghost" id="export-all">${
    all ? 'বাছাই মুছো' : 'সব বাছো'}</button></div><div class="list share-list">${
    books.map((b) => pickCard(asCard(b), { have: false, on: st.out.has(b.id), url: coverUrl(s.info, s.online, b, true), withClass: true }))
  }</div><div class="step"><h2>২. কোন ফোল্ডারে কপি করবে?</h2></div>${
    folderField('share-dest', st.dest, 'export', 'যেমন /media/usb/mirolanta-boi', chooserAvailable(s))
  }${st.destError ? html`<div class="err" id="dest-err">${st.destError}</div>` : ''}<p class="hint">ফোল্ডারটি খালি হলে ভালো। সেখানে আগে কপি করা বই থাকলে সেগুলো নতুন করে লেখা হবে।</p><div class="bar-bottom"><div class="in" id="sum"></div></div>`;
}

export function exportBarView(s, st) {
  const sum = exportSummary(s.lib, s.manifest, st.out);
  const ready = sum.books.length > 0 && st.dest.trim() !== '';
  return html`${sumView(sum)}<a class="btn btn-ghost" href="#shelf">তাকে ফিরে যাও</a><button type="button" class="btn btn-main" id="export-go"${
    ready ? '' : html` disabled`}>${ICON.usb} কপি শুরু করো</button>`;
}

// The ticks of the export screen for the library `lib`: those of `st` while the shelf
// holds the same books as when they were made, else every book again, so a book that
// arrived since is not left behind unnoticed.
export function exportPicks(st, lib) {
  const ids = lib.books.map((b) => b.id);
  const shelf = ids.slice().sort().join('\n');
  if (st.out && st.outShelf === shelf) return st.out;
  st.outShelf = shelf;
  st.out = new Set(ids);
  return st.out;
}

export function renderExport() {
  exportPicks(sharing, S.lib);
  draw(exportView(S, sharing));
  paintExportBar();
}

function paintExportBar() {
  const el = byId('sum');
  if (el) el.innerHTML = String(exportBarView(S, sharing));
}

// Why a folder cannot take the copy, from `check_export_dest`'s answer; null when it can.
export function destProblemText(check) {
  if (!check || !check.problem) return null;
  if (check.problem === 'relative') return 'ফোল্ডারের পুরো পথ লেখো, শুরু থেকে (যেমন /media/usb/mirolanta-boi), অথবা ফোল্ডার বেছে নাও।';
  if (check.problem === 'inside_data') return 'এই ফোল্ডারটি মিরোলান্তার নিজের ফোল্ডারের ভেতরে। পেনড্রাইভের মতো অন্য কোনো ফোল্ডার বেছে নাও।';
  return `এই ফোল্ডারে লেখা যাচ্ছে না${check.detail ? ` (${check.detail})` : ''}। অন্য ফোল্ডার বেছে নাও, বা পেনড্রাইভটি ঠিকমতো লাগানো আছে কি না দেখো।`;
}

// The folder is checked first: one that cannot work is refused beside its field, and no
// copy starts.
async function startExport() {
  const sum = exportSummary(S.lib, S.manifest, sharing.out);
  const dest = sharing.dest.trim();
  if (!sum.books.length || !dest) return;
  let check = null;
  try {
    check = await invoke('check_export_dest', { dest });
  } catch {
    // The job checks the folder again; its failure says why on the stopped card.
  }
  sharing.destError = destProblemText(check);
  if (sharing.destError) {
    if (location.hash === '#export') renderExport();
    const field = byId('share-dest');
    if (field) field.focus();
    return;
  }
  const books = sum.books.map((b) => b.id);
  const progress = Object.assign(newProgress({ books }, 'export'), { titles: sum.books.map((b) => b.title), dest });
  startJob(progress, { command: 'export_books', args: { books, dest } });
}

// --- bringing books from another computer -----------------------------------------

// The cover of an offered book: the local copy of an installed one, the network
// computer's own while the source is one, and a folder's as `share_cover` read it (the
// page cannot read the folder itself).
function offerCover(s, offer, e) {
  if (e.have || e.newer) return coverUrl(s.info, s.online, e.book, true);
  if (!e.book.cover) return undefined;
  if (/^https?:\/\//.test(offer.origin)) return offer.origin + e.book.cover;
  return offer.covers ? offer.covers.get(e.book.id) : undefined;
}

// Reads the covers of what a folder offers, one at a time, then draws the list again. A
// cover that cannot be read leaves the title on the book's colour.
async function loadFolderCovers(offer) {
  if (!/^file:/i.test(offer.origin)) return;
  for (const e of offerList(offer.manifest, S.lib)) {
    if (e.have || e.newer || !e.book.cover) continue;
    try {
      const url = await invoke('share_cover', { origin: offer.origin, cover: e.book.cover });
      if (typeof url === 'string' && url.startsWith('data:image/')) offer.covers.set(e.book.id, url);
    } catch {
      // the title stays on the colour
    }
  }
  if (sharing.offer === offer && offer.covers.size && location.hash === '#import') renderImport();
}

export function importView(s, st) {
  const entries = st.offer ? offerList(st.offer.manifest, s.lib) : [];
  return html`<h1>পেনড্রাইভ বা নেটওয়ার্ক থেকে আনো</h1><p class="sub">অন্য কম্পিউটারের মিরোলান্তা থেকে কপি করা বইয়ের ফোল্ডারটি বেছে নাও (যেমন পেনড্রাইভে), অথবা স্কুলের নেটওয়ার্কে যে কম্পিউটার বই দেয় তার ঠিকানা লেখো। প্রতিটি ফাইল মিলিয়ে দেখে তবেই তোমার তাকে তোলা হয়।</p>${
    folderField('share-source', st.source, 'import', 'ফোল্ডারের পথ, বা http://192.168.1.10:8000', chooserAvailable(s))
  }<p><button type="button" class="btn btn-main" id="share-look"${st.looking ? html` disabled` : ''}>${
    st.looking ? 'খোঁজা হচ্ছে…' : 'বইগুলো দেখাও'}</button>${
    st.looking ? html` <button type="button" class="btn btn-ghost" id="share-look-cancel">বাতিল করো</button>` : ''}</p>${
    st.lookError ? html`<div class="err">এখানে বইয়ের তালিকা পাওয়া যায়নি (${st.lookError})। ফোল্ডার বা ঠিকানাটি ঠিক কি না দেখো।</div>` : ''}${
    st.offer ? html`<div class="step"><h2>এখানে যে বইগুলো আছে</h2><span class="origin">${sourceLabel(st.offer.origin)}</span></div>${
      st.offer.foundIn ? html`<p class="hint found-in" role="status">বেছে নেওয়া ফোল্ডারে বইয়ের তালিকা ছিল না; তার ভেতরের “${st.offer.foundIn}” ফোল্ডারে পাওয়া গেছে, বইগুলো সেখান থেকেই আনা হবে।</p>` : ''}${
      entries.length ? html`<div class="list share-list">${entries.map((e) => pickCard(e.book, {
        have: e.have, on: !e.have && st.picked.has(e.book.id), url: offerCover(s, st.offer, e), withClass: true,
        tag: e.newer ? html`<span class="sz">${size(e.book.size)} <span class="new-tag">নতুন সংস্করণ</span></span>` : null,
      }))}</div>` : html`<p class="none">এখানে কোনো বই নেই।</p>`}<div class="bar-bottom"><div class="in" id="sum"></div></div>` : ''}`;
}

export function importBarView(s, st) {
  const sum = pickedSummary(st.offer.manifest, s.lib, st.picked);
  const free = s.info && typeof s.info.free_bytes === 'number'
    ? html`<div class="free">ফাঁকা জায়গা ${size(s.info.free_bytes)}</div>` : '';
  return html`${sumView(sum)}${free}<button type="button" class="btn btn-main" id="import-go"${
    sum.books.length ? '' : html` disabled`}>${ICON.down} বইগুলো আনো</button>`;
}

export function renderImport() {
  draw(importView(S, sharing));
  paintImportBar();
}

function paintImportBar() {
  const el = byId('sum');
  if (el && sharing.offer) el.innerHTML = String(importBarView(S, sharing));
}

// Reads the source's catalogue afresh; every book it offers that this computer lacks,
// or has in an older version, starts ticked.
async function look() {
  const source = sharing.source.trim();
  if (!source || sharing.looking) return;
  Object.assign(sharing, { looking: true, stopped: false, lookError: null, offer: null });
  if (location.hash === '#import') renderImport();
  try {
    const r = await invoke('share_catalogue', { source });
    if (!r || !r.manifest || typeof r.origin !== 'string') throw new Error('no catalogue');
    sharing.offer = { origin: r.origin, manifest: r.manifest, foundIn: typeof r.found_in === 'string' ? r.found_in : null, covers: new Map() };
    sharing.picked = new Set(offerList(r.manifest, S.lib).filter((e) => !e.have).map((e) => e.book.id));
  } catch (e) {
    sharing.lookError = sharing.stopped ? null : errText(e);
  }
  sharing.looking = false;
  if (location.hash === '#import') renderImport();
  if (sharing.offer) loadFolderCovers(sharing.offer);
}

function startImport() {
  if (!sharing.offer) return;
  const sum = pickedSummary(sharing.offer.manifest, S.lib, sharing.picked);
  if (!sum.books.length) return;
  const books = sum.books.map((b) => b.id);
  const origin = sharing.offer.origin;
  const progress = Object.assign(newProgress({ books }, 'import'), { titles: sum.books.map((b) => b.title), source: origin });
  startJob(progress, { command: 'import_books', args: { source: origin, books } });
}

// The chosen folder goes into the field; for bringing books its list is read at once.
async function chooseFolder(el) {
  const purpose = el.dataset.purpose;
  let path = null;
  try {
    path = await invoke('choose_folder', { purpose });
  } catch {
    return;  // the failure is in the debug log; the field still takes a typed path
  }
  if (typeof path !== 'string' || !path) return;
  if (purpose === 'export') {
    sharing.dest = path;
    sharing.destError = null;
    if (location.hash === '#export') renderExport();
  } else {
    sharing.source = path;
    look();
  }
}

export const actions = [
  // A source that answers slowly is given up on the student's word.
  { on: 'click', sel: '#share-look-cancel', run: () => {
    sharing.stopped = true;
    invoke('cancel_download', {}).catch(() => {});
  } },
  { on: 'change', sel: '#view .share-list input[type=checkbox]', run: (el) => {
    const ids = location.hash === '#export' ? sharing.out : sharing.picked;
    if (el.checked) ids.add(el.dataset.id);
    else ids.delete(el.dataset.id);
    el.closest('.pick').classList.toggle('on', el.checked);
    if (location.hash !== '#export') return paintImportBar();
    const all = byId('export-all');
    if (all) all.textContent = S.lib.books.every((b) => sharing.out.has(b.id)) ? 'বাছাই মুছো' : 'সব বাছো';
    paintExportBar();
  } },
  { on: 'click', sel: '#export-all', run: () => {
    const books = S.lib.books.map((b) => b.id);
    sharing.out = books.every((id) => sharing.out.has(id)) ? new Set() : new Set(books);
    renderExport();
  } },
  { on: 'input', sel: '#share-dest', run: (el) => {
    sharing.dest = el.value;
    if (sharing.destError) {
      sharing.destError = null;
      const err = byId('dest-err');
      if (err) err.remove();
    }
    paintExportBar();
  } },
  { on: 'keydown', sel: '#share-dest', run: (el, e) => {
    if (e.key === 'Enter' && !e.isComposing) { sharing.dest = el.value; startExport(); }
  } },
  { on: 'input', sel: '#share-source', run: (el) => { sharing.source = el.value; } },
  { on: 'keydown', sel: '#share-source', run: (el, e) => {
    if (e.key === 'Enter' && !e.isComposing) { sharing.source = el.value; look(); }
  } },
  { on: 'click', sel: '#share-look', run: look },
  { on: 'click', sel: '#pick-export, #pick-import', run: chooseFolder },
  { on: 'click', sel: '#export-go', run: startExport },
  { on: 'click', sel: '#import-go', run: startImport },
];
