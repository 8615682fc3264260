// The book page ("#book/" + id): the chapters of one installed book with links to its
// lessons, and the book's removal.
import { bn, date, errText, size } from '../format.js';
import { html } from '../html.js';
import { ICON } from '../icons.js';
import { bookBytes, bookRows, lessonKey, libBook, mBook, openedKeys, updates } from '../model.js';
import { S } from '../store.js';
import { byId, draw } from '../dom.js';
import { invoke } from '../bridge.js';
import { reloadLibrary } from '../load.js';
import { coverHtml } from './cards.js';
import { closeModal, openModal } from './modal.js';
import { SEEN, openLesson } from './reading.js';
import { updateDialog } from './updates.js';

// The book on screen, and the book whose removal dialog is open.
let shown = null;
let removing = null;

// The updates of one book that can be taken now: the book page offers them itself, so
// that they stay in reach after the shelf's banner was put off.
export function bookUpdates(s, id) {
  return s.online && s.lib ? updates(s.manifest, s.lib).filter((u) => u.book.id === id) : [];
}

export function bookView(s, lb, mb) {
  const rows = bookRows(lb, mb);
  const base = s.info ? s.info.content_base : '';
  const seen = openedKeys(s.reading, lb.id);
  const offer = bookUpdates(s, lb.id).length > 0;
  // While the banner is up it is the way to the update; once put off, the button here.
  const updNote = offer && s.dismissed ? 'নতুন সংস্করণ আছে — ওপরের “এই বইটি আপডেট করো” বোতাম থেকে আপডেট করো'
    : 'নতুন সংস্করণ আছে — তাকের ওপরের বার্তা থেকে আপডেট করো';
  return html`<div class="book-head">${coverHtml(s, lb)}<div class="bh-t"><h1>${lb.title}</h1><p class="sub">${lb.class_label} · ${bn(lb.chapters.length)}টি অধ্যায় · ${size(bookBytes(lb))} · ডাউনলোড: ${date(lb.downloaded_at)}</p><div class="acts"><a class="btn btn-ghost" href="#shelf">তাকে ফিরে যাও</a> ${
    offer ? html`<button type="button" class="btn btn-main" id="book-upd">${ICON.spark} এই বইটি আপডেট করো</button> ` : ''}<button type="button" class="btn btn-danger" id="rm">বইটি মুছে ফেলো</button></div></div></div><div class="chapters">${
    rows.map((r) => {
      const note = r.upd ? updNote
        : (!r.have ? 'নতুন অধ্যায়, এখনো ডাউনলোড হয়নি' : '');
      return html`<div class="ch${r.have ? '' : ' missing'}"><span class="n">${r.ch.label}</span><span class="tt">${r.ch.title}${
        note ? html`<small>${note}</small>` : ''}</span>${
        r.have && seen.has(r.ch.key) ? SEEN : ''}${
        r.have ? html`<a class="open" href="${base}/book/${r.ch.key}/lesson/intro">পড়ো ${ICON.read}</a>` : ''}</div>`;
    })}</div>`;
}

// A book that is not installed sends the student back to the shelf.
export function renderBook(id) {
  const lb = libBook(S.lib, id);
  if (!lb) {
    location.hash = '#shelf';
    return;
  }
  shown = lb;
  draw(bookView(S, lb, mBook(S.manifest, id)));
}

export function removeDialogView(lb) {
  return html`<h2>বইটি মুছে ফেলবে?</h2><p>"${lb.title}" তোমার কম্পিউটার থেকে মুছে যাবে (${size(bookBytes(lb))} জায়গা খালি হবে)। পরে আবার ডাউনলোড করতে পারবে।</p><div class="actions"><button type="button" class="btn btn-ghost" id="no">না</button><button type="button" class="btn btn-danger" id="yes">হ্যাঁ, মুছে ফেলো</button></div>`;
}

// A failed removal, or a library that cannot be read after it, keeps the dialog open
// with the failure's text; the shelf shown stays as it was.
async function remove() {
  const lb = removing;
  try {
    await invoke('remove_book', { id: lb.id });
    await reloadLibrary();
  } catch (e) {
    let box = byId('rm-err');
    if (!box) {
      box = document.createElement('div');
      box.className = 'err';
      box.id = 'rm-err';
      box.setAttribute('role', 'alert');
      byId('modal').querySelector('.actions').before(box);
    }
    box.textContent = errText(e);
    return;
  }
  closeModal();
  location.hash = '#shelf';
}

export const actions = [
  { on: 'click', sel: '#book-upd', run: () => {
    if (shown) updateDialog(bookUpdates(S, shown.id));
  } },
  { on: 'click', sel: '#rm', run: () => {
    removing = shown;
    openModal(removeDialogView(removing));
  } },
  { on: 'click', sel: '#no', run: closeModal },
  // Opening a lesson records it first, for the shelf's card and the marks above.
  { on: 'click', sel: '#view .ch a.open', run: (el, e) => {
    if (shown) openLesson(el, e, shown.id, lessonKey(S.info, el.getAttribute('href')));
  } },
  { on: 'click', sel: '#yes', run: remove },
];
