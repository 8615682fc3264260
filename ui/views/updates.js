// The update consent dialog, opened from the shelf's banner and from a book page: the
// new and changed chapters to tick, and the shared files when they are due with them.
import { date, size } from '../format.js';
import { html } from '../html.js';
import { sharedOutdated, updatePlan } from '../model.js';
import { S, set } from '../store.js';
import { byId } from '../dom.js';
import { route } from '../router.js';
import { startDownload } from '../jobs.js';
import { closeModal, openModal } from './modal.js';

// The open update dialog: its entries and whether the shared files are due with them.
let dialog = { ups: [], shared: false };

export function updateDialogView(s, ups, shared) {
  return html`<h2>নতুন সংস্করণ এসেছে</h2><p class="sub">নিচের অধ্যায়গুলো সার্ভারে হালনাগাদ হয়েছে বা নতুন যোগ হয়েছে। কোনগুলো আপডেট করবে বেছে নাও; বাকিগুলো আগের মতোই থাকবে।</p><div class="upd-list">${
    ups.map((u, i) => html`<label class="upd-item"><input type="checkbox" checked data-i="${i}"><span class="ut"><b><span class="kind ${u.kind}">${
      u.kind === 'new' ? 'নতুন অধ্যায়' : 'হালনাগাদ'}</span> ${u.ch.label}: ${u.ch.title}</b><small>${u.book.title} · ${u.book.cls.label}${
      u.ch.updated ? ' · ' + date(u.ch.updated) : ''} · ${size(u.ch.size)}</small></span></label>`)
  }${shared
    ? html`<label class="upd-item"><input type="checkbox" checked disabled><span class="ut"><b><span class="kind upd">হালনাগাদ</span> পাঠের সাধারণ ফাইল</b><small>সব অধ্যায়ে লাগে এমন স্টাইল ও স্ক্রিপ্ট · ${size(s.manifest.shared.size)} পর্যন্ত</small></span></label>`
    : ''}</div><div class="actions"><button type="button" class="btn btn-ghost" id="later">পরে মনে করিয়ে দিও</button><button type="button" class="btn btn-main" id="do-upd">আপডেট করো</button></div>`;
}

// Whether the shared files are due is settled when the dialog opens.
export function updateDialog(ups) {
  dialog = { ups, shared: sharedOutdated(S.manifest, S.lib) };
  openModal(updateDialogView(S, ups, dialog.shared));
}

export const actions = [
  // Putting the offer off hides the banner until the next finished download; the screen
  // the dialog was opened from (the shelf, or a book page) is drawn again.
  { on: 'click', sel: '#later', run: () => {
    set({ dismissed: true });
    closeModal();
    route();
  } },
  { on: 'click', sel: '#do-upd', run: () => {
    const ticked = [];
    byId('modal').querySelectorAll('input[data-i]').forEach((x) => {
      if (x.checked) ticked.push(dialog.ups[Number(x.dataset.i)]);
    });
    closeModal();
    const plan = updatePlan(ticked, dialog.shared, S.lib);
    if (plan) startDownload(plan, 'update');
  } },
];
