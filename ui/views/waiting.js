// The waiting for the link as the screens show it (job control, ui/jobs.js, keeps the
// waiting itself): a line and a button while the page waits for the server to answer
// again after a download stopped for the network, and a sentence once it gave up.
import { html } from '../html.js';
import { redrawWaiting, stopWaiting } from '../jobs.js';

const GAVE_UP = 'অনেকক্ষণ চেষ্টা করেও ফাইলগুলো আনা গেল না। সংযোগ দেখে আবার চেষ্টা করো।';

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
    redrawWaiting();
  } },
];
