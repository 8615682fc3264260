// Waiting for the link: after a download stopped because the network failed, the page
// asks the content server for its catalogue with growing pauses and, once it answers,
// finishes the kept plan as "বাকিটা ডাউনলোড করো" does. The waiting is the page's own,
// kept in the page's session with its end, so a reload goes on with the same waiting
// instead of beginning a new one; the job's own failure stays as it was reported.
// A job the waiting started that stops for the network again without getting further
// is one more failed check of the same waiting, so a server whose catalogue answers
// while every file fails is not asked without end: when the waiting's time, counted from
// its first failure, is up, it gives up with a sentence beside the retry button.
import { html } from '../html.js';
import { afterFailedCheck, afterResumedJob, keptWait, linkWait, linkWaitMs, parseRoute, waitsForLink } from '../model.js';
import { S, set } from '../store.js';
import { invoke } from '../bridge.js';
import { loadCatalogue, reconnect, reloadInfo } from '../load.js';
import { route } from '../router.js';
import { pendingOf, resumePending } from './pending.js';

const KEY = 'mirolanta.waiting';
let timer = null;
// The waiting whose check started the job under way, kept (in the session too) until
// that job ends; null while no job of a waiting runs.
let resumed = null;
const GAVE_UP = 'অনেকক্ষণ চেষ্টা করেও ফাইলগুলো আনা গেল না। সংযোগ দেখে আবার চেষ্টা করো।';

function keep(w) {
  try {
    if (w) sessionStorage.setItem(KEY, JSON.stringify(w));
    else sessionStorage.removeItem(KEY);
  } catch {
    // A page without a session store waits all the same, until it is reloaded.
  }
}

// The screens that show the waiting are drawn again when it changes.
function redraw() {
  const { name } = parseRoute(location.hash, S.lib);
  if (name === 'shelf' || name === 'progress') route();
}

function put(w, gaveUp = false) {
  resumed = null;
  keep(w);
  set({ waiting: w, gaveUp });
  clearTimeout(timer);
  timer = w ? setTimeout(check, Math.max(0, w.next - Date.now())) : null;
}

// The waiting `w` has started a job: it is kept aside, shown nowhere, until the job ends.
function holdFor(w) {
  resumed = w;
  keep(Object.assign({}, w, { resumed: true }));
}

// After the end of job `p` (its record, with the `bytesLeft` its events told): a job
// that stopped for the network begins a waiting of the full length, or, started by a
// waiting, goes on with that one; a waiting whose time is up gives up. Any other end
// leaves no waiting.
export function afterJob(p) {
  const by = resumed;
  if (!waitsForLink(p) || !pendingOf(S)) {
    if (by) put(null);
    return;
  }
  const now = Date.now(), ms = linkWaitMs(S.info);
  const w = by ? afterResumedJob(by, p.bytesLeft, now, ms) : linkWait(now, ms, p.bytesLeft && p.bytesLeft.least);
  put(w, !w);
  redraw();
}

// Ends the waiting, if any (a job starts, the plan is forgotten, the student says so).
export function stopWaiting() {
  const was = !!S.waiting;
  put(null);
  return was;
}

// Picks up the waiting of this page's session, when a reload or a return to the page
// interrupted one that has not ended.
// A job under way, or no kept plan left, ends it.
// One that had started the job still under way waits for that job's end.
export function resumeWaiting() {
  let w = null;
  try {
    w = keptWait(JSON.parse(sessionStorage.getItem(KEY) || 'null'), Date.now());
  } catch {
    w = null;
  }
  if (w && w.resumed) {
    delete w.resumed;
    if (S.progress && S.progress.phase !== 'error' && S.progress.phase !== 'done') {
      holdFor(w);
      return;
    }
    // Its job ended while the page was away: the waiting goes on where it was.
  }
  put(S.progress || !pendingOf(S) ? null : w);
}

async function check() {
  timer = null;
  const w = S.waiting;
  if (!w) return;
  const answered = await loadCatalogue();
  if (S.waiting !== w) return;
  if (!answered) {
    const after = afterFailedCheck(w, Date.now());
    put(after, !after);
    if (!S.waiting) redraw();
    return;
  }
  const [running] = await Promise.all([invoke('job_status', {}).catch(() => null), reloadInfo()]);
  if (S.waiting !== w) return;
  stopWaiting();
  // A job that another tab started meanwhile is followed rather than met with a second
  // one; a plan that was forgotten or finished there is not started again.
  if (S.progress && S.progress.phase !== 'error' && S.progress.phase !== 'done') return;
  if (running && running.plan) {
    set({ progress: null });
    await reconnect();
    redraw();
    return;
  }
  if (resumePending()) holdFor(w);
  else redraw();
}

// The line and the button of a waiting under way, the sentence of one that gave up
// (the retry is the card's own button), or nothing.
export function waitingView(s) {
  if (s.gaveUp) return html`<div class="waiting gave-up" role="status"><p>${GAVE_UP}</p></div>`;
  if (!s.waiting) return '';
  return html`<div class="waiting" role="status"><p>সংযোগ ফিরলে ডাউনলোড নিজে থেকে আবার শুরু হবে</p><button type="button" class="btn btn-ghost" id="stop-wait">অপেক্ষা বন্ধ করো</button></div>`;
}

export const actions = [
  { on: 'click', sel: '#stop-wait', run: (el) => {
    el.closest('.waiting').remove();
    stopWaiting();
    redraw();
  } },
];
