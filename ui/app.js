// The shell page's entry. It wires the modules together once: the debug log, the
// store's listeners, the one set of delegated event listeners, the router and the
// job's events, then loads what the screens read and routes.
//
//   bridge.js   the only user of the shell's injected object; the debug log
//   format.js   Bengali digits, escaping, sizes, dates
//   html.js     the escaping `html` template and its `raw` marker
//   model.js    pure derivations from the state (orders, updates, plans, sizes)
//   store.js    the page state S and its subscribers; the sharing screens' form
//   load.js     the start-up calls; router.js the hash router
//   jobs.js     job control: starting jobs, their events, the kept plan, the wait for the link
//   views/      the screens (shelf, book, chooser, progress, sharing), which only this
//               entry names, and the parts they draw: cards, the update dialog, the kept
//               plan's card, the waiting, the modal, the page chrome
import { listen, logPageErrors } from './bridge.js';
import { bn, date, esc, size } from './format.js';
import * as model from './model.js';
import { S, subscribe } from './store.js';
import { delegate, draw, onDraw } from './dom.js';
import { reconnect, refresh } from './load.js';
import { route, setScreens } from './router.js';
import * as jobs from './jobs.js';
import { paintChrome } from './views/chrome.js';
import * as modal from './views/modal.js';
import * as shelf from './views/shelf.js';
import * as classroom from './views/classroom.js';
import * as updates from './views/updates.js';
import * as book from './views/book.js';
import * as chooser from './views/chooser.js';
import * as progress from './views/progress.js';
import * as pending from './views/pending.js';
import * as reading from './views/reading.js';
import * as textSize from './views/textsize.js';
import * as share from './views/share.js';
import * as waiting from './views/waiting.js';
import { announceErrors } from './views/live.js';

logPageErrors();
// A screen's new failures reach the alert region.
onDraw(announceErrors);

// The badge and the version line follow each outcome of the catalogue call.
subscribe((keys, s) => { if (keys.includes('online')) paintChrome(s); });

// The sharing screens' lists come before the chooser's, whose cards they reuse.
delegate([...modal.actions, ...share.actions, ...classroom.actions, ...shelf.actions, ...updates.actions, ...book.actions,
  ...chooser.actions, ...progress.actions, ...reading.actions, ...textSize.actions, ...pending.actions, ...waiting.actions]);

setScreens({
  shelf: shelf.renderShelf,
  download: chooser.renderDownload,
  book: book.renderBook,
  progress: progress.renderProgress,
  export: share.renderExport,
  import: share.renderImport,
});
window.addEventListener('hashchange', route);
// A page the browser brings back from its history cache is drawn again, so a lesson
// opened from it shows as opened.
window.addEventListener('pageshow', (e) => { if (e.persisted) route(); });

listen('dl-progress', jobs.onProgress);
listen('dl-done', jobs.onDone);

// The state and the page helpers under their page-wide names, over the live state,
// for whoever inspects the page (the browser tests, a developer's console).
Object.assign(window, {
  S, bn, esc, size, date,
  isEn: model.isEn,
  mBooks: () => model.mBooks(S.manifest),
  mBook: (id) => model.mBook(S.manifest, id),
  libBook: (id) => model.libBook(S.lib, id),
  coverUrl: (b, local) => model.coverUrl(S.info, S.online, b, local),
  sharedOutdated: () => model.sharedOutdated(S.manifest, S.lib),
});

draw('<p class="sub">লোড হচ্ছে…</p>');
refresh().then(reconnect).then(jobs.resumeWaiting).then(route);
textSize.loadTextSize();
