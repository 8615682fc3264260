// The progress screen ("#progress"): a download or update job followed through its
// events to a finished or stopped card. While `S.progress` is set the router shows
// nothing else; job control (ui/jobs.js) starts the jobs and hears their events.
import { bn, errText, firstThree, sentence, size, speedLine } from '../format.js';
import { html } from '../html.js';
import { ICON } from '../icons.js';
import { newProgress, percent, planTitles, stalled, waitsForLink } from '../model.js';
import { S, set, sharing } from '../store.js';
import { draw } from '../dom.js';
import { alertText, announce } from './live.js';
import { focusHeading } from './focus.js';
import { invoke } from '../bridge.js';
import { startDownload, startJob } from '../jobs.js';
import { whyView } from './why.js';
import { waitingView } from './waiting.js';

// The progress record of the final card on screen; a retry starts its plan again.
let ended = null;

// The headings of each mode: running, finished, stopped. Copying books to a folder
// ("export") and bringing them from one ("import") are jobs like a download.
const HEADINGS = {
  download: ['ডাউনলোড হচ্ছে…', 'ডাউনলোড শেষ!', 'ডাউনলোড থেমে গেছে'],
  update: ['হালনাগাদ হচ্ছে…', 'হালনাগাদ শেষ!', 'ডাউনলোড থেমে গেছে'],
  export: ['কপি হচ্ছে…', 'কপি শেষ!', 'কপি থেমে গেছে'],
  import: ['বই আনা হচ্ছে…', 'বই আনা শেষ!', 'বই আনা থেমে গেছে'],
};
const heading = (mode, i) => (HEADINGS[mode] || HEADINGS.download)[i];
// Copying between computers shows sheets being copied, a download the cloud.
const jobIcon = (mode) => (mode === 'export' || mode === 'import' ? ICON.copy : ICON.cloud);

// What a finished job leaves the student with.
function doneText(p) {
  if (p.mode !== 'export') return html`<p class="sub">বইগুলো তোমার তাকে উঠে গেছে। এখন ইন্টারনেট ছাড়াই পড়তে পারবে।</p>`;
  return html`<p class="sub">বইগুলো এই ফোল্ডারে কপি হয়েছে:</p>${p.dest ? html`<p class="dest"><code>${p.dest}</code></p>` : ''}<p class="hint">অন্য কম্পিউটারে মিরোলান্তা খুলে “বই ডাউনলোড” থেকে <b>পেনড্রাইভ বা নেটওয়ার্ক থেকে আনো</b> চাপো, তারপর এই ফোল্ডারটি বেছে নাও।</p>`;
}

// A stopped job says in one sentence what happened and what to do, with its own text
// beneath in small print. Books the server no longer has are named by their titles.
// A job the page cannot start again as it was (a copy found running after a reload)
// offers only the way back. `waiting` is the markup of the page's waiting for the link,
// drawn beneath the failure.
export function finalView(p, titles, waiting = '') {
  const ok = p.phase === 'done';
  const again = p.mode === 'download' || p.mode === 'update' || p.mode === 'export' || !!p.job;
  return html`<div class="progress-card done">${ok ? ICON.party : jobIcon(p.mode)}<h1>${heading(p.mode, ok ? 1 : 2)}</h1>${
    ok ? doneText(p)
      : html`${whyView(p.kind, p.kind === 'not_found' && titles && titles.length ? firstThree(titles, 'টি বই') : '', p.mode)}<p class="sub${
        sentence(p.kind, p.mode) ? ' tech' : ''}">${p.error}</p>${waiting}`}${
    p.libError ? html`<div class="err">${p.libError}</div>` : ''}${
    ok ? html`<a class="btn btn-main" id="to-shelf" href="#shelf">আমার তাকে যাও</a>`
      : html`${again ? html`<button type="button" class="btn btn-main" id="again">আবার চেষ্টা করো</button> ` : ''}<a class="btn btn-ghost" id="to-shelf" href="#shelf">তাকে ফিরে যাও</a>`
  }</div>`;
}

// The two texts of the meta row: bytes (or the listing text while the plan is being
// made) and files.
function meta(p) {
  return {
    left: p.phase === 'prepare' ? 'তালিকা তৈরি হচ্ছে…' : size(p.done) + ' / ' + size(p.total),
    right: p.files_total ? bn(p.files_done) + ' / ' + bn(p.files_total) + 'টি ফাইল' : '',
  };
}

// The bar's value as a screen reader says it: the percentage and the bytes (or the
// listing text), in Bengali digits.
function valueText(p) {
  return bn(percent(p)) + '% · ' + meta(p).left;
}

export function runningView(p, titles) {
  const pct = percent(p);
  const { left, right } = meta(p);
  return html`<div class="progress-card running" data-mode="${p.mode}">${jobIcon(p.mode)}<h1>${heading(p.mode, 0)}</h1><p class="sub">${firstThree(titles, 'টি বই')}</p><div class="pct" aria-hidden="true">${bn(pct)}%</div><div class="track" role="progressbar" aria-label="${heading(p.mode, 0)}" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${pct}" aria-valuetext="${valueText(p)}"><div class="fill" style="width:${pct}%"></div></div><div class="meta"><span class="meta-l">${left}</span><span class="meta-r">${right}</span></div><div class="speed">${speedLine(p)}</div><div class="now">${p.current}</div><p class="stall" role="status"></p><button type="button" class="btn btn-ghost" id="cancel">বাতিল করো</button></div>`;
}

export function renderProgress() {
  const p = S.progress;
  if (!p) {
    location.hash = '#shelf';
    return;
  }
  if (p.phase === 'done' || p.phase === 'error') {
    const fresh = ended !== p;
    ended = p;
    draw(finalView(p, titlesOf(p), waitsForLink(p) ? waitingView(S) : ''));
    // The end is said once, when it comes, and the focus leaves the vanished cancel
    // button for the card's heading.
    if (fresh) {
      sayEnd(p);
      focusHeading();
    }
    return;
  }
  // A running card already on screen is updated in place, so the fill glides to its new
  // width and the stripes keep sliding instead of restarting at every event.
  const card = document.querySelector('#view .progress-card.running');
  if (card && card.dataset.mode === String(p.mode)) {
    const pct = percent(p);
    const { left, right } = meta(p);
    card.querySelector('.pct').textContent = bn(pct) + '%';
    card.querySelector('.track').setAttribute('aria-valuenow', String(pct));
    card.querySelector('.track').setAttribute('aria-valuetext', valueText(p));
    card.querySelector('.fill').style.width = pct + '%';
    card.querySelector('.meta-l').textContent = left;
    card.querySelector('.meta-r').textContent = right;
    card.querySelector('.speed').textContent = speedLine(p);
    card.querySelector('.now').textContent = p.current == null ? '' : String(p.current);
    saySpeed(p);
  } else {
    draw(runningView(p, titlesOf(p)));
    spokenAt = 0;
    saySpeed(p);
  }
  watchStall();
}

// When a running job's byte count last moved, and the timer that says so on its card:
// a transfer that has had no byte for a while says the link is still, rather than
// showing a bar that does not move.
let moved = { rec: null, done: 0, phase: '', at: 0 };
let stallTimer = null;
const STALL_TEXT = 'সংযোগ থেমে আছে — অপেক্ষা করছি…';

function watchStall() {
  const p = S.progress;
  const now = Date.now();
  if (!p || p !== moved.rec || p.done !== moved.done || p.phase !== moved.phase) {
    moved = { rec: p, done: p && p.done, phase: p && p.phase, at: now };
  }
  const card = document.querySelector('#view .progress-card.running');
  if (!card) {
    clearInterval(stallTimer);
    stallTimer = null;
    return;
  }
  if (!stallTimer) stallTimer = setInterval(watchStall, 500);
  const still = stalled(p, moved.at, now);
  card.classList.toggle('stalled', still);
  card.querySelector('.stall').textContent = still ? STALL_TEXT : '';
}

// The speed line reaches the polite region when it first shows and then at most every
// SPEED_EVERY_MS, never at every event.
const SPEED_EVERY_MS = 20000;
let spokenAt = 0;
function saySpeed(p) {
  const line = speedLine(p);
  if (!line || (spokenAt && Date.now() - spokenAt < SPEED_EVERY_MS)) return;
  spokenAt = Date.now();
  announce(bn(percent(p)) + '% · ' + line);
}

// A finished job, or one the student stopped, is news; any other stop is a failure.
function sayEnd(p) {
  const card = document.querySelector('#view .progress-card');
  if (!card) return;
  const text = Array.from(card.querySelectorAll('h1, .why, .sub, .dest, .err'), (el) => el.textContent).join(' ');
  if (p.phase === 'done' || p.kind === 'cancelled') announce(text);
  else alertText(text);
}

// The titles of a job's books: those it brought along (books of another computer's
// catalogue), else the catalogue's and the library's.
function titlesOf(p) {
  return Array.isArray(p.titles) ? p.titles : planTitles(S.manifest, p.books, S.lib);
}

export const actions = [
  // Runs before the link takes the student to the shelf.
  { on: 'click', sel: '#to-shelf', run: () => {
    set({ progress: null });
    S.picked.clear();
  } },
  { on: 'click', sel: '#again', run: () => {
    const p = ended;
    set({ progress: null });
    // A copy that failed goes back to its form, the folder kept, to be mended there.
    if (p.mode === 'export') {
      if (p.dest) sharing.dest = p.dest;
      location.hash = '#export';
      return;
    }
    if (p.job) {
      const fresh = newProgress({ books: p.books }, p.mode);
      for (const k of ['titles', 'dest', 'source']) if (k in p) fresh[k] = p[k];
      startJob(fresh, p.job);
    } else {
      startDownload({ books: p.books, chapters: null }, p.mode);
    }
  } },
  // The job's `dl-done` ends the screen; a cancel that does not reach the native side
  // says so on the card's last line, and the job runs on.
  { on: 'click', sel: '#cancel', run: () => {
    invoke('cancel_download', {}).catch((e) => {
      const now = document.querySelector('#view .progress-card.running .now');
      if (now) now.textContent = errText(e);
      alertText(errText(e));
    });
  } },
];
