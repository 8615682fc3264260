// What a failure means for the student: the sentence for its kind, drawn above the
// failure's own text, and when the catalogue was last asked for.
import { clock, sentence } from '../format.js';
import { html } from '../html.js';

// Nothing for a kind without a sentence. `about`, when given, names what it concerns;
// `mode` is the job's, whose own sentences come first (`sentence`).
// A screen reader hears it through the alert region once per screen (views/live.js).
export function whyView(kind, about, mode) {
  const s = sentence(kind, mode);
  if (!s) return '';
  return html`<p class="why">${s}${about ? html` <span class="about">(${about})</span>` : ''}</p>`;
}

// "শেষ চেষ্টা: ১২:০৫:০৯", so a retry that fails again still changes the screen.
export function triedView(s) {
  return s.triedAt ? html`<p class="tried">শেষ চেষ্টা: ${clock(s.triedAt)}</p>` : '';
}
