// The router: the URL hash names the screen. It runs at start-up and on every hash
// change; screens navigate by setting `location.hash`. Each screen it draws gets the
// focus on its heading. The screens are the entry's table (`setScreens`); nothing else
// names the modules that draw them.
import { dlog } from './bridge.js';
import { errText } from './format.js';
import { parseRoute } from './model.js';
import { S } from './store.js';
import { markTab } from './views/chrome.js';
import { focusHeading } from './views/focus.js';

// name -> drawing function; `book` takes the decoded book id. Unknown names draw the shelf.
let screens = {};

export function setScreens(table) {
  screens = table;
}

// Draws the screen `name` of the table again, as it is, leaving the focus where it is
// and the address as it stands: what runs below the screens (a job's start and its
// events) redraws one this way without knowing the module that draws it.
export function drawScreen(name, arg) {
  screens[name](arg);
}

export function route() {
  const { name, arg } = parseRoute(location.hash, S.lib);
  markTab(name);
  // While a download is under way or its result is unread, only the progress screen shows.
  if (S.progress && name !== 'progress') {
    location.hash = '#progress';
    return;
  }
  if (name === 'book') {
    let id;
    // An id that is no valid URL encoding leaves the screen as it was.
    try { id = arg === undefined ? '' : decodeURIComponent(arg); } catch (e) {
      dlog('error ' + errText(e) + ' @route');
      return;
    }
    screens.book(id);
    focusHeading();
    return;
  }
  const known = name === 'shelf' || name === 'download' || name === 'progress' || name === 'export' ||
    name === 'import';
  screens[known ? name : 'shelf']();
  // The student starts on the new screen's heading.
  focusHeading();
}
