// Job control, below the screens: starting a download, an update, a copy or an import;
// following the job's events to its end; finishing a kept plan; and waiting for the
// link after a download stopped because the network failed. While `S.progress` is set
// the router shows the progress screen alone; this module redraws it by its name in
// the router's table and never reaches a screen's module itself.
//
// Waiting for the link: the page asks the content server for its catalogue with
// growing pauses and, once it answers, finishes the kept plan as "বাকিটা ডাউনলোড করো"
// does. The waiting is the page's own, kept in the page's session with its end, so a
// reload goes on with the same waiting instead of beginning a new one; the job's own
// failure stays as it was reported. A job the waiting started that stops for the
// network again without getting further is one more failed check of the same waiting,
// so a server whose catalogue answers while every file fails is not asked without end:
// when the waiting's time, counted from its first failure, is up, it gives up (the
// screens then say so beside the retry button).
import { invoke } from './bridge.js';
import { errText } from './format.js';
import {
  afterFailedCheck, afterResumedJob, bytesLeft, isImportPlan, keptWait, linkWait, linkWaitMs, newProgress,
  parseRoute, pendingOf, waitsForLink,
} from './model.js';
import { S, set } from './store.js';
import { loadCatalogue, reconnect, reloadInfo, reloadLibrary } from './load.js';
import { drawScreen, route } from './router.js';

const showProgress = () => drawScreen('progress');

// --- starting a job -----------------------------------------------------------------

// Starts a job for `plan` ("download" or "update"). A call that fails at once ends on
// the stopped card with its text; otherwise the job's events drive the screen.
export async function startDownload(plan, mode) {
  stopWaiting();
  set({ progress: newProgress(plan, mode) });
  location.hash = '#progress';
  showProgress();
  try {
    await invoke('start_download', { plan: plan });
  } catch (e) {
    if (!S.progress) return;
    set({ progress: Object.assign({}, S.progress, { phase: 'error', error: errText(e) }) });
    showProgress();
  }
}

// Starts a job other than a download: `progress` is its new record, `job` the command
// and arguments that start it (kept on the record, so a retry runs them again). A call
// that fails at once ends on the stopped card with its text.
export async function startJob(progress, job) {
  stopWaiting();
  set({ progress: Object.assign(progress, { job }) });
  location.hash = '#progress';
  showProgress();
  try {
    await invoke(job.command, job.args);
  } catch (e) {
    if (S.progress !== progress) return;
    set({ progress: Object.assign({}, S.progress, { phase: 'error', error: errText(e) }) });
    showProgress();
  }
}

// Finishes the kept plan as it was asked for; false when there is none.
export function resumePending() {
  const p = pendingOf(S.info);
  if (!p) return false;
  const chapters = Array.isArray(p.chapters) ? p.chapters : null;
  // Books brought from a folder or another computer are finished from the same place.
  if (isImportPlan(p)) {
    const plan = { books: p.books.slice(), chapters, origin: p.origin };
    const progress = newProgress(plan, 'import');
    if (Array.isArray(p.titles) && p.titles.length) progress.titles = p.titles.slice();
    startJob(progress, { command: 'start_download', args: { plan } });
    return true;
  }
  startDownload({ books: p.books.slice(), chapters }, chapters ? 'update' : 'download');
  return true;
}

// --- the job's events ---------------------------------------------------------------

// Each payload field lands on the record; a record the student has left hears nothing.
// What the events tell of the bytes still to come is kept for the waiting for the link.
export function onProgress(e) {
  if (!S.progress) return;
  const left = bytesLeft(S.progress.bytesLeft, e.payload);
  Object.assign(S.progress, e.payload);
  if (left) S.progress.bytesLeft = left;
  if (location.hash === '#progress') showProgress();
}

// The job's end is always drawn. When the library cannot be read afterwards, the
// card carries that failure's text too, since the shelf still shows the old library.
export async function onDone(e) {
  if (!S.progress) return;
  const r = e.payload || {};
  S.progress.phase = r.ok === true ? 'done' : 'error';
  S.progress.error = r.error;
  S.progress.kind = r.ok === true ? null : r.kind;
  const p = S.progress;
  try {
    await reloadLibrary();
    delete p.libError;
  } catch (err) {
    p.libError = errText(err);
  }
  await reloadInfo();
  set({ dismissed: false });
  // A download that stopped for the network says so in the badge at once, and the
  // page waits for the server to answer again (or goes on with the waiting that
  // started it, or gives that up).
  if (S.progress === p) {
    if (waitsForLink(p)) set({ online: false, errorKind: 'network', triedAt: new Date() });
    afterJob(p);
  }
  // A download that came through while the badge said offline: the server answers.
  if (r.ok === true && !S.online && (p.mode === 'download' || p.mode === 'update')) await loadCatalogue();
  if (S.progress === p) showProgress();
}

// --- waiting for the link -----------------------------------------------------------

const KEY = 'mirolanta.waiting';
let timer = null;
// The waiting whose check started the job under way, kept (in the session too) until
// that job ends; null while no job of a waiting runs.
let resumed = null;

function keep(w) {
  try {
    if (w) sessionStorage.setItem(KEY, JSON.stringify(w));
    else sessionStorage.removeItem(KEY);
  } catch {
    // A page without a session store waits all the same, until it is reloaded.
  }
}

// The screens that show the waiting are drawn again when it changes.
export function redrawWaiting() {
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
function afterJob(p) {
  const by = resumed;
  if (!waitsForLink(p) || !pendingOf(S.info)) {
    if (by) put(null);
    return;
  }
  const now = Date.now(), ms = linkWaitMs(S.info);
  const w = by ? afterResumedJob(by, p.bytesLeft, now, ms) : linkWait(now, ms, p.bytesLeft && p.bytesLeft.least);
  put(w, !w);
  redrawWaiting();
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
  put(S.progress || !pendingOf(S.info) ? null : w);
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
    if (!S.waiting) redrawWaiting();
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
    redrawWaiting();
    return;
  }
  if (resumePending()) holdFor(w);
  else redrawWaiting();
}
