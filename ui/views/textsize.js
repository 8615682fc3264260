// The header's text size buttons. The level belongs to the application (the
// `text_size` command), one for both shells and, in the desktop window, shared with
// its keys: the desktop window zooms its whole view to it, lessons included; a
// browser cannot be zoomed by its page, so there the page scales its own root font.
import { invoke } from '../bridge.js';

export function applyTextSize(r) {
  if (!r || typeof r.zoom !== 'number') return;
  document.documentElement.style.fontSize = r.window_zooms ? '' : (r.zoom * 100) + '%';
}

// The level of the last run; a failure (in the debug log) leaves the page as designed.
export function loadTextSize() {
  return invoke('text_size', {}).then(applyTextSize, () => {});
}

function step(by) {
  return invoke('text_size', { step: by }).then(applyTextSize, () => {});
}

export const actions = [
  { on: 'click', sel: '#text-smaller', run: () => step(-1) },
  { on: 'click', sel: '#text-larger', run: () => step(1) },
];
