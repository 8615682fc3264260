// The inline icons of the screens, 1.2em square unless the style sheet says
// otherwise (class `big`). Each is trusted markup for the `html` template.
import { raw } from './html.js';

function svg(body, view, cls) {
  return raw('<svg class="ic' + (cls ? ' ' + cls : '') + '" width="1.2em" height="1.2em" viewBox="' +
    (view || '0 0 24 24') + '" aria-hidden="true" focusable="false">' + body + '</svg>');
}

export const ICON = {
  check: svg('<circle cx="12" cy="12" r="11" fill="#0f766e"/>' +
    '<path d="M6.8 12.4l3.4 3.4 7-7.4" fill="none" stroke="#fff" stroke-width="2.6" stroke-linecap="round" stroke-linejoin="round"/>'),
  down: svg('<path d="M12 3.5v11.5M6.8 10.2L12 15.4l5.2-5.2M4.5 20h15" fill="none" stroke="currentColor" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round"/>'),
  spark: svg('<circle cx="12" cy="12" r="11" fill="#ffd43b"/>' +
    '<path d="M12 6.2v7.4" stroke="#23201c" stroke-width="2.6" stroke-linecap="round"/><circle cx="12" cy="17.4" r="1.6" fill="#23201c"/>'),
  shelf: svg('<rect x="5" y="11" width="8" height="34" rx="2" fill="#38bdf8"/>' +
    '<rect x="14" y="6" width="9" height="39" rx="2" fill="#fb923c"/>' +
    '<rect x="24" y="14" width="8" height="31" rx="2" fill="#0f766e"/>' +
    '<rect x="34" y="9" width="8" height="36" rx="2" fill="#be123c" transform="rotate(8 38 45)"/>' +
    '<rect x="2" y="45" width="44" height="5" rx="2" fill="#8a5a2c"/>', '0 0 48 52'),
  cloud: svg('<path d="M15 38h30a10 10 0 0 0 1-19.9A14 14 0 0 0 19 15a11.5 11.5 0 0 0-4 23z" fill="#d7f0ec" stroke="#0f766e" stroke-width="2"/>' +
    '<path d="M32 18v17M25 28l7 7 7-7" fill="none" stroke="#0f766e" stroke-width="3.6" stroke-linecap="round" stroke-linejoin="round"/>', '0 0 64 48', 'big'),
  party: svg('<circle cx="24" cy="24" r="22" fill="#2fd6bd"/>' +
    '<path d="M14 24.5l7 7 13.5-14" fill="none" stroke="#fff" stroke-width="4.5" stroke-linecap="round" stroke-linejoin="round"/>', '0 0 48 48', 'big'),
  read: svg('<path d="M9 5.5l6.5 6.5L9 18.5" fill="none" stroke="currentColor" stroke-width="2.6" stroke-linecap="round" stroke-linejoin="round"/>'),
  // Two sheets, one laid over the other: copying books to or from a folder.
  copy: svg('<rect x="10" y="6" width="34" height="36" rx="5" fill="#d7f0ec" stroke="#0f766e" stroke-width="2"/>' +
    '<rect x="20" y="13" width="34" height="36" rx="5" fill="#fff" stroke="#0f766e" stroke-width="2"/>' +
    '<path d="M28 25h18M28 31h18M28 37h11" fill="none" stroke="#0f766e" stroke-width="3" stroke-linecap="round"/>', '0 0 64 52', 'big'),
  // A USB drive: the way books travel between computers.
  usb: svg('<rect x="6.5" y="8" width="11" height="13.5" rx="2.5" fill="none" stroke="currentColor" stroke-width="2.2"/>' +
    '<path d="M9 8V3h6v5M10.8 5.2h.01M13.2 5.2h.01" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round"/>'),
};
