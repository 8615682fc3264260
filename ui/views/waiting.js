// Waiting for the link: after a download stopped because the network failed, the page
// asks the content server for its catalogue with growing pauses and, once it answers,
// finishes the kept plan as "বাকিটা ডাউনলোড করো" does. The waiting is the page's own,
// kept in the page's session with its end, so a reload goes on with the same waiting
// instead of beginning a new one; the job's own failure stays as it was reported.
import { html } from '../html.js';
import { afterFailedCheck, keptWait, linkWait, parseRoute } from '../model.js';
import { S, set } from '../store.js';
import { invoke } from '../bridge.js';
import { loadCatalogue, reconnect, reloadInfo } from '../load.js';
import { route } from '../router.js';
import { pendingOf, resumePending } from './pending.js';

const KEY = 'mirolanta.waiting';
let timer = null;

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

function put(w) {
  keep(w);
  set({ waiting: w });
  clearTimeout(timer);
  timer = w ? setTimeout(check, Math.max(0, w.next - Date.now())) : null;
}

// Begins a new waiting of the full length.
export function startWaiting() {
  put(linkWait(Date.now()));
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
export function resumeWaiting() {
  let w = null;
  try {
    w = keptWait(JSON.parse(sessionStorage.getItem(KEY) || 'null'), Date.now());
  } catch {
    w = null;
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
    put(afterFailedCheck(w, Date.now()));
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
  if (!resumePending()) redraw();
}

// The line and the button of a waiting under way, or nothing.
export function waitingView(s) {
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
