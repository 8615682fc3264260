// What a screen reader hears without the student moving there: one polite region for
// news (a job's speed now and then, its end) and one assertive region for failures.
// Both sit, visually hidden, in the static page. A region is emptied before its new
// text goes in, so the same sentence said twice in a row is read twice.
import { byId } from '../dom.js';

// Each region's text waiting to go in.
const timers = new Map();

function say(id, text) {
  const el = byId(id);
  if (!el) return;
  clearTimeout(timers.get(id));
  el.textContent = '';
  timers.set(id, setTimeout(() => { el.textContent = String(text || '').replace(/\s+/g, ' ').trim(); }, 60));
}

export function announce(text) { say('live-polite', text); }
export function alertText(text) { say('live-alert', text); }

// The failures on a screen just drawn (its error boxes and the plain sentences above
// them), said once: those the screen before already showed are not repeated, so a
// screen redrawn at every letter typed does not say its failure at every letter.
// Elements with a role of their own speak for themselves, and the progress card says
// its end itself (progress.js).
let shownErrors = new Set();
export function forgetErrors() { shownErrors = new Set(); }
export function announceErrors(root) {
  const now = new Set();
  root.querySelectorAll('.err:not([role]), .why:not([role])').forEach((el) => {
    if (!el.closest('.progress-card')) now.add(el.textContent.replace(/\s+/g, ' ').trim());
  });
  const fresh = Array.from(now).filter((t) => t && !shownErrors.has(t));
  shownErrors = now;
  if (fresh.length) alertText(fresh.join(' '));
}
