// The modal dialog over the screens. It opens with the focus on its first enabled
// button or input, in document order; closing it leaves its content in place.
import { byId } from '../dom.js';

export function openModal(markup) {
  const m = byId('modal');
  m.innerHTML = String(markup);
  m.hidden = false;
  byId('modal-bg').hidden = false;
  const first = m.querySelector('button:not([disabled]), input:not([disabled])');
  if (first) first.focus();
}

export function closeModal() {
  byId('modal').hidden = true;
  byId('modal-bg').hidden = true;
}

// The backdrop and the Escape key close the dialog.
export const actions = [
  { on: 'click', sel: '#modal-bg', run: closeModal },
  { on: 'keydown', run: (el, e) => { if (e.key === 'Escape' && !byId('modal').hidden) closeModal(); } },
];
