// The card of a download that did not finish (the application was closed, the power
// went, or the job stopped): its books, a button that starts the same plan again
// (verified files are not fetched twice) and one that forgets it.
import { firstThree } from '../format.js';
import { html } from '../html.js';
import { pendingOf, planTitles } from '../model.js';
import { invoke } from '../bridge.js';
import { S, set } from '../store.js';
import { route } from '../router.js';
import { resumePending, stopWaiting } from '../jobs.js';
import { waitingView } from './waiting.js';

// Nothing while there is no such plan, or a job runs.
export function pendingView(s) {
  const p = pendingOf(s.info);
  if (!p || s.progress || (s.lib && s.lib.busy)) return '';
  let titles = Array.isArray(p.titles) && p.titles.length ? p.titles : planTitles(s.manifest, p.books, s.lib);
  if (!titles.length) titles = p.books;
  return html`<div class="pending" role="status"><div class="txt"><b>আগের ডাউনলোড শেষ হয়নি</b><span>${
    firstThree(titles, 'টি বই')}</span>${waitingView(s)}</div><div class="acts"><button type="button" class="btn btn-ghost" id="forget">বাদ দাও</button><button type="button" class="btn btn-main" id="resume">বাকিটা ডাউনলোড করো</button></div></div>`;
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
