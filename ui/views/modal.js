// The modal dialog over the screens. It opens with the focus on its first enabled
// button or input, in document order; closing it leaves its content in place. While
// it is open the page behind it is inert and Tab goes round the dialog's own
// controls; closing it gives the focus back to where it was when the dialog opened.
import { byId } from '../dom.js';

// The parts of the page behind the dialog.
const BEHIND = ['header.top', '#view', 'footer.foot'];
const FOCUSABLE = 'button:not([disabled]), input:not([disabled]), a[href], select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// Where the focus was before the dialog took it.
let opener = null;

function setBehind(inert) {
  for (const sel of BEHIND) {
    const el = document.querySelector(sel);
    if (el) el.inert = inert;
  }
}

export function openModal(markup) {
  const m = byId('modal');
  const active = document.activeElement;
  if (m.hidden) opener = active && active !== document.body && !m.contains(active) ? active : null;
  m.innerHTML = String(markup);
  // The dialog is named by its heading.
  const h = m.querySelector('h1, h2');
  if (h) {
    h.id = h.id || 'modal-h';
    m.setAttribute('aria-labelledby', h.id);
  } else {
    m.removeAttribute('aria-labelledby');
  }
  m.hidden = false;
  byId('modal-bg').hidden = false;
  setBehind(true);
  const first = m.querySelector('button:not([disabled]), input:not([disabled])');
  if (first) first.focus();
}

export function closeModal() {
  const m = byId('modal');
  const wasOpen = !m.hidden;
  m.hidden = true;
  byId('modal-bg').hidden = true;
  setBehind(false);
  if (wasOpen && opener && opener.isConnected) opener.focus();
  opener = null;
}

// Tab and Shift+Tab from the dialog's last or first control go round to the other end.
function keepTabInside(e) {
  const m = byId('modal');
  if (e.key !== 'Tab' || m.hidden) return;
  const items = Array.from(m.querySelectorAll(FOCUSABLE)).filter((x) => x.getClientRects().length);
  if (!items.length) { e.preventDefault(); return; }
  const first = items[0];
  const last = items[items.length - 1];
  const at = document.activeElement;
  if (e.shiftKey && (at === first || !m.contains(at))) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (at === last || !m.contains(at))) {
    e.preventDefault();
    first.focus();
  }
}

// The backdrop and the Escape key close the dialog.
export const actions = [
  { on: 'click', sel: '#modal-bg', run: closeModal },
  { on: 'keydown', run: (el, e) => {
    if (e.key === 'Escape' && !byId('modal').hidden) closeModal();
    else keepTabInside(e);
  } },
];
