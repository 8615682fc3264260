// The parts of the page around the screens: the tabs, the network badge and the
// version line.
import { bn } from '../format.js';
import { byId } from '../dom.js';

// Marks the tab of the route `name` as the current page; other routes mark none.
export function markTab(name) {
  document.querySelectorAll('.tabs a').forEach((a) => {
    if (a.dataset.tab === name) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  });
}

// The badge shows the state of the last catalogue call; the footer the version, once known.
export function paintChrome(s) {
  const net = byId('net');
  net.className = 'net ' + (s.online ? 'on' : 'off');
  net.textContent = s.online ? 'অনলাইন' : 'অফলাইন';
  net.hidden = false;
  if (s.info) byId('ver').textContent = 'মিরোলান্তা ডেস্কটপ · সংস্করণ ' + bn(s.info.version);
}
