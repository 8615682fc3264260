// Where the student stopped reading: the shelf's card of the last opened chapters,
// the book page's mark on opened chapters, and the record kept of every lesson opened
// from the application's own pages.
import { dlog, invoke } from '../bridge.js';
import { date } from '../format.js';
import { html } from '../html.js';
import { ICON } from '../icons.js';
import { lessonUrl, recentChapters } from '../model.js';
import { set } from '../store.js';

// How many chapters the shelf's card offers.
export const RECENT = 3;

// How long opening a lesson waits for its record; the lesson opens in any case.
const MARK_WAIT_MS = 2000;

// The shelf's card, or nothing when no installed chapter has been opened.
export function continueView(s) {
  const recent = recentChapters(s.reading, s.lib, RECENT);
  if (!recent.length) return '';
  return html`<section class="continue" aria-labelledby="cont-h"><h2 id="cont-h">যেখানে থেমেছিলে</h2><div class="cont-list">${
    recent.map((r) => html`<a class="cont" href="${lessonUrl(s.info, r.ch.key)}" data-book="${r.book.id}" data-key="${r.ch.key}"><span class="ct"><b>${r.ch.title}</b><small>${r.book.title} · ${date(r.at)}</small></span>${ICON.read}</a>`)
  }</div></section>`;
}

// The book page's mark on a chapter that has been opened.
export const SEEN = html`<span class="seen">${ICON.check} পড়া হয়েছে</span>`;

// Opens the lesson of `el` (a link to it) once the application has recorded it, so
// the shelf offers it next time. A click the browser has its own meaning for (another
// button, a modifier: a new tab or window) is left to the browser. Without an answer
// in time, or with a failure (which the debug log has), the lesson opens all the same.
export function openLesson(el, e, book, key) {
  if (e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey || e.altKey || !key) return;
  e.preventDefault();
  const href = el.href;
  let waited;
  const timeout = new Promise((resolve) => { waited = setTimeout(resolve, MARK_WAIT_MS, null); });
  Promise.race([invoke('mark_opened', { book: book, chapter: key }), timeout])
    .then((r) => {
      if (r) set({ reading: r });
      else dlog('mark_opened: no answer, the lesson opens unrecorded');
    }, () => {})
    .finally(() => {
      clearTimeout(waited);
      location.href = href;
    });
}

export const actions = [
  { on: 'click', sel: '#view a.cont[data-book]', run: (el, e) => openLesson(el, e, el.dataset.book, el.dataset.key) },
];
