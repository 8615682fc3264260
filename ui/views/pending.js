// The card of a download that did not finish (the application was closed, the power
// went, or the job stopped): its books, a button that starts the same plan again
// (verified files are not fetched twice) and one that forgets it.
import { firstThree } from '../format.js';
import { html } from '../html.js';
import { newProgress, planTitles } from '../model.js';
import { invoke } from '../bridge.js';
import { S, set } from '../store.js';
import { route } from '../router.js';
import { startDownload, startJob } from './progress.js';
import { stopWaiting, waitingView } from './waiting.js';

// The kept plan of `s`, or null.
export function pendingOf(s) {
  const p = s.info && s.info.pending;
  return p && Array.isArray(p.books) && p.books.length ? p : null;
}

// Nothing while there is no such plan, or a job runs.
export function pendingView(s) {
  const p = pendingOf(s);
  if (!p || s.progress || (s.lib && s.lib.busy)) return '';
  let titles = Array.isArray(p.titles) && p.titles.length ? p.titles : planTitles(s.manifest, p.books, s.lib);
  if (!titles.length) titles = p.books;
  return html`<div class="pending" role="status"><div class="txt"><b>আগের ডাউনলোড শেষ হয়নি</b><span>${
    firstThree(titles, 'টি বই')}</span>${waitingView(s)}</div><div class="acts"><button type="button" class="btn btn-ghost" id="forget">বাদ দাও</button><button type="button" class="btn btn-main" id="resume">বাকিটা ডাউনলোড করো</button></div></div>`;
}

// Finishes the kept plan as it was asked for; false when there is none.
export function resumePending() {
  const p = pendingOf(S);
  if (!p) return false;
  const chapters = Array.isArray(p.chapters) ? p.chapters : null;
  // Books brought from a folder or another computer are finished from the same place.
  if (typeof p.origin === 'string') {
    const plan = { books: p.books.slice(), chapters, origin: p.origin };
    const progress = newProgress(plan, 'import');
    if (Array.isArray(p.titles) && p.titles.length) progress.titles = p.titles.slice();
    startJob(progress, { command: 'start_download', args: { plan } });
    return true;
  }
  startDownload({ books: p.books.slice(), chapters }, chapters ? 'update' : 'download');
  return true;
}

export const actions = [
  { on: 'click', sel: '#resume', run: () => { resumePending(); } },
  { on: 'click', sel: '#forget', run: (el) => {
    stopWaiting();
    el.disabled = true;
    invoke('forget_pending', {}).catch(() => {}).then(() => {
      set({ info: Object.assign({}, S.info, { pending: null }) });
      route();
    });
  } },
];
