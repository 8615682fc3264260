// What the screens show, derived from the page state without touching the page:
// every function here takes the parts of the state it reads and returns new values
// (or throws where a caller's own fault is meant to reach the debug log).
// `manifest` is the catalogue or null, `lib` the library record ({ books, shared_hash }).

// Every catalogue book in class order, then book order, each with its class `cls` and
// its index `order` within the class. No catalogue gives no books.
export function mBooks(manifest) {
  const out = [];
  const classes = manifest && manifest.classes;
  if (!Array.isArray(classes)) return out;
  classes.forEach((c) => {
    (c.books || []).forEach((b, i) => {
      out.push(Object.assign({}, b, { cls: c, order: i }));
    });
  });
  return out;
}

export function mBook(manifest, id) {
  return mBooks(manifest).find((b) => b.id === id);
}

export function libBook(lib, id) {
  return lib.books.find((b) => b.id === id);
}

// The local copy of a cover, or the server's while online: a cover is never loaded
// from the network while offline.
export function coverUrl(info, online, book, local) {
  if (!book || !book.cover || !info) return undefined;
  if (local) return info.content_base + book.cover;
  return online ? info.server + book.cover : undefined;
}

// An English-language edition.
export function isEn(book) {
  const id = String(book.id);
  return id === 'english' || id.endsWith('__english') || id.endsWith('-en');
}

// The installed shared files are not the catalogue's. A library without a shared
// hash counts as outdated as soon as it has a book and a catalogue is present.
export function sharedOutdated(manifest, lib) {
  if (!manifest || !lib.books.length) return false;
  const shared = manifest.shared || {};
  return lib.shared_hash !== shared.hash;
}

// The shared files are part of the next download: the library has none of them, or
// an old version.
export function sharedDue(manifest, lib) {
  return lib.books.length === 0 || sharedOutdated(manifest, lib) || !lib.shared_hash;
}

// New ("new") and changed ("upd") chapters of the installed books that the catalogue
// still lists: library order, then catalogue chapter order. Chapters the catalogue
// dropped produce nothing.
export function updates(manifest, lib) {
  const ups = [];
  if (!manifest) return ups;
  lib.books.forEach((lb) => {
    const mb = mBook(manifest, lb.id);
    if (!mb) return;
    (mb.chapters || []).forEach((ch) => {
      const have = lb.chapters.find((c) => c.key === ch.key);
      if (!have) ups.push({ kind: 'new', book: mb, ch: ch });
      else if (have.hash !== ch.hash) ups.push({ kind: 'upd', book: mb, ch: ch });
    });
  });
  return ups;
}

// The number of update entries per book id.
export function badgeCounts(ups) {
  const badges = {};
  ups.forEach((u) => { badges[u.book.id] = (badges[u.book.id] || 0) + 1; });
  return badges;
}

// The shelf's order, on a copy: class number, then catalogue position (books the
// catalogue does not list, or all without one, after those it does); ties keep
// library order.
export function shelfOrder(lib, manifest) {
  return lib.books.slice().sort((a, b) => {
    if (a.class_n !== b.class_n) return a.class_n - b.class_n;
    const ma = mBook(manifest, a.id), mb = mBook(manifest, b.id);
    return (ma ? ma.order : 999) - (mb ? mb.order : 999);
  });
}

export function totalSize(books) {
  return books.reduce((s, b) => s + (Number(b.size) || 0), 0);
}

// The chooser's class before any chip is pressed: class 9, else the first class;
// null for a catalogue without classes.
export function defaultClass(manifest) {
  const classes = chooserClasses(manifest);
  if (!classes.length) return null;
  return (classes.find((c) => c.n === 9) || classes[0]).n;
}

export function chooserClasses(manifest) {
  return manifest && Array.isArray(manifest.classes) ? manifest.classes : [];
}

// The chooser's query as it matches: trimmed and lower-cased.
export function query(q) {
  return String(q).trim().toLowerCase();
}

// The class a query names by its number, in either script and with or without the
// word for class ("৬", "6", "ক্লাস 6", "৬ শ্রেণি"), or null.
export function queryClass(q) {
  const digits = query(q)
    .replace(/[০-৯]/g, (d) => String(d.charCodeAt(0) - 0x09e6))
    .replace(/শ্রেণী|শ্রেণি|ক্লাস|class/g, ' ')
    .trim();
  return /^[0-9]{1,2}$/.test(digits) ? Number(digits) : null;
}

// The chooser's list: with a query, the books of the class it names by number, or of
// every class whose title, slug or class label holds it ("ষষ্ঠ" and "ষষ্ঠ শ্রেণী" find
// "ষষ্ঠ শ্রেণি"); without, the books of class `cls`. Ordered by class number, then
// Bengali before English editions, then catalogue order.
export function chooserList(manifest, cls, q) {
  const want = query(q).replace(/শ্রেণী/g, 'শ্রেণি');
  const byClass = queryClass(q);
  const list = mBooks(manifest).filter((b) => {
    if (byClass !== null) return b.cls.n === byClass;
    if (want) return (b.title + ' ' + b.slug + ' ' + b.cls.label).toLowerCase().indexOf(want) >= 0;
    return b.cls.n === cls;
  });
  return list.sort((a, b) => {
    if (a.cls.n !== b.cls.n) return a.cls.n < b.cls.n ? -1 : 1;
    return (isEn(a) ? 1 : 0) - (isEn(b) ? 1 : 0);
  });
}

// What the ticked books cost: the catalogue books among `picked` in ticking order (ids
// it does not know are left out here, though they stay in the plan), the shared size
// counted once when the shared files are due, and the sum of both.
export function pickedSummary(manifest, lib, picked) {
  const books = Array.from(picked).map((id) => mBook(manifest, id)).filter(Boolean);
  const shared = sharedDue(manifest, lib)
    ? (Number(manifest.shared && manifest.shared.size) || 0) : 0;
  return { books, shared, bytes: totalSize(books) + shared };
}

// The plan of the update dialog, or null when nothing is to be fetched. Books are the
// distinct books of the ticked entries in order of first appearance; when only the
// shared files are due they come with the first library book, and no chapter.
export function updatePlan(ticked, shared, lib) {
  if (!ticked.length && !shared) return null;
  const books = [];
  ticked.forEach((u) => { if (books.indexOf(u.book.id) < 0) books.push(u.book.id); });
  return {
    books: books.length ? books : [lib.books[0].id],
    chapters: ticked.map((u) => u.ch.key),
  };
}

// The rows of a book page, by chapter number: the catalogue's chapters when it lists
// the book, else the installed ones; `have` when installed, `upd` when installed and
// the catalogue has another version.
export function bookRows(lb, mb) {
  return ((mb ? mb.chapters : lb.chapters) || []).map((ch) => {
    const have = lb.chapters.find((c) => c.key === ch.key);
    return { ch: ch, have: !!have, upd: !!have && !!mb && have.hash !== ch.hash };
  }).sort((a, b) => a.ch.n - b.ch.n);
}

// The whole percentage of `done` in `total`, 0 without a total, never above 100.
export function percent(p) {
  const total = Number(p.total) || 0;
  if (!total) return 0;
  return Math.min(100, Math.floor((Number(p.done) || 0) * 100 / total));
}

// Titles of the planned books in plan order: the catalogue's, else the installed
// book's (a book the server no longer lists), else none.
export function planTitles(manifest, ids, lib) {
  return (ids || []).map((id) => mBook(manifest, id) || (lib && libBook(lib, id))).filter(Boolean).map((b) => b.title);
}

// The progress record of a download that has just been asked for.
export function newProgress(plan, mode) {
  return { mode: mode, books: plan.books.slice(), phase: 'prepare',
    done: 0, total: 0, files_done: 0, files_total: 0, current: '' };
}

// The plan a download left unfinished (`info.pending`, kept by the application until
// the plan is done or forgotten), or null when there is none or it names no book.
export function pendingOf(info) {
  const p = info && info.pending;
  return p && Array.isArray(p.books) && p.books.length ? p : null;
}

// Whether a plan brings books from a folder or another computer rather than from the
// content server: it names the origin they come from. Such a plan runs as an import and
// is finished, or tried again, from the same place.
export function isImportPlan(plan) {
  return !!plan && typeof plan.origin === 'string';
}

// The route of a hash: its name and its raw (still URL-encoded) argument, if any.
// An empty hash means the shelf when books are installed and the chooser when not.
export function parseRoute(hash, lib) {
  let text = String(hash).replace(/^#/, '');
  if (!text) text = lib.books.length ? 'shelf' : 'download';
  const parts = text.split('/');
  return { name: parts[0], arg: parts.length > 1 ? parts[1] : undefined };
}

const LESSON_END = '/lesson/intro';

// The address of a chapter's lesson under the content base. The key is put in as it
// is, as the book page's links do.
export function lessonUrl(info, key) {
  return (info ? info.content_base : '') + '/book/' + key + LESSON_END;
}

// The chapter key of a lesson address as `lessonUrl` makes it, or null for any other.
export function lessonKey(info, href) {
  const head = (info ? info.content_base : '') + '/book/';
  const text = String(href);
  if (!text.startsWith(head) || !text.endsWith(LESSON_END)) return null;
  const key = text.slice(head.length, text.length - LESSON_END.length);
  return key && !key.includes('/') ? key : null;
}

// The last `n` opened chapters that are still installed, most recent first, each with
// its library book, its chapter and when it was opened. `reading` is the record of
// the `reading` command ({ opened: [{ book, chapter, at }] }, most recent first).
export function recentChapters(reading, lib, n) {
  const out = [];
  for (const r of (reading && reading.opened) || []) {
    if (out.length >= n) break;
    const book = libBook(lib, r.book);
    const ch = book && book.chapters.find((c) => c.key === r.chapter);
    if (ch) out.push({ book: book, ch: ch, at: r.at });
  }
  return out;
}

// The keys of the opened chapters of one book.
export function openedKeys(reading, bookId) {
  return new Set(((reading && reading.opened) || []).filter((r) => r.book === bookId).map((r) => r.chapter));
}

// The room installed `books` take: their chapters and covers, and once the files every
// lesson shares (the library record's `shared_bytes`), which go with any book.
export function sharedBytes(lib, books) {
  return books.length ? Number(lib && lib.shared_bytes) || 0 : 0;
}

// The room one installed book takes: its chapters and its cover.
export function bookBytes(lb) {
  return (Number(lb.size) || 0) + (Number(lb.cover_size) || 0);
}

export function installedSize(lib, books) {
  return books.reduce((n, b) => n + bookBytes(b), 0) + sharedBytes(lib, books);
}

// The export screen's summary of the ticked installed books (`picked`, ids), in shelf
// order, in the shape of `pickedSummary`: the shared files travel along, counted once.
export function exportSummary(lib, manifest, picked) {
  const books = shelfOrder(lib, manifest).filter((b) => picked.has(b.id));
  return { books, shared: sharedBytes(lib, books), bytes: installedSize(lib, books) };
}

// The books a source offers (its catalogue `manifest`), by class number, Bengali
// editions first, then its order; each with `have` when this library already has it
// as the source has it, and `newer` when installed but the source has chapters this
// library lacks or holds in another version (an update brought along).
export function offerList(manifest, lib) {
  const ups = badgeCounts(updates(manifest, lib));
  return mBooks(manifest).sort((a, b) => {
    if (a.cls.n !== b.cls.n) return a.cls.n < b.cls.n ? -1 : 1;
    return (isEn(a) ? 1 : 0) - (isEn(b) ? 1 : 0);
  }).map((b) => {
    const installed = !!libBook(lib, b.id);
    return { book: b, have: installed && !ups[b.id], newer: installed && !!ups[b.id] };
  });
}

// A source's origin as a person reads it: a folder's path in its own letters (a file://
// origin is percent-encoded), an address as it is.
export function sourceLabel(origin) {
  const text = String(origin == null ? '' : origin);
  if (!text.startsWith('file://')) return text;
  try {
    return decodeURIComponent(text.slice('file://'.length)) || '/';
  } catch {
    return text;
  }
}

// The sentences a start left for the student (a damaged library file, say): each
// notice of `info` that has a text, in their order.
export function startNotices(info) {
  const list = info && Array.isArray(info.notices) ? info.notices : [];
  return list.filter((n) => n && typeof n.text === 'string' && n.text !== '');
}

// How long the page keeps checking for the server after a job stopped for the network,
// and the pauses between its checks: 5 s, doubling each time, never more than a minute.
// The application may name another length (`info.link_wait_ms`).
export const LINK_WAIT_MS = 30 * 60 * 1000;
const FIRST_PAUSE_MS = 5000;
const LONGEST_PAUSE_MS = 60000;

// The length of a waiting that `info` names, else half an hour.
export function linkWaitMs(info) {
  const ms = info && info.link_wait_ms;
  return Number.isFinite(ms) && ms > 0 ? ms : LINK_WAIT_MS;
}

// The pause before check `n` (0 for the first).
export function linkPause(n) {
  const k = Math.max(0, Math.floor(Number(n) || 0));
  return Math.min(LONGEST_PAUSE_MS, FIRST_PAUSE_MS * 2 ** Math.min(k, 4));
}

// Whether a job's end leaves the page waiting for the server: a download or an update
// from the content server that stopped because the network failed. A copy, or books
// brought from a folder or another computer, has no content server to wait for.
export function waitsForLink(p) {
  return !!p && p.phase === 'error' && p.kind === 'network' && !p.job &&
    (p.mode === 'download' || p.mode === 'update');
}

// What a job's transfer events told of the bytes its plan still needed: `first`, at its
// first such event, and `least`, the fewest at any. `seen` is the record so far
// (undefined before the first), `e` an event's payload; other events change nothing.
export function bytesLeft(seen, e) {
  if (!e || (e.phase !== 'download' && e.phase !== 'finish')) return seen;
  const total = Number(e.total), done = Number(e.done);
  if (!Number.isFinite(total) || !Number.isFinite(done)) return seen;
  const left = Math.max(0, total - done);
  return seen ? { first: seen.first, least: Math.min(seen.least, left) } : { first: left, least: left };
}

// The waiting that begins at `now` and lasts `ms`: until when, how many checks failed,
// when the next check is due, and the fewest bytes left that a job of it showed
// (`left`, a number, or absent).
export function linkWait(now, ms = LINK_WAIT_MS, left) {
  const w = { until: now + ms, tries: 0, next: now + linkPause(0) };
  if (Number.isFinite(left)) w.left = left;
  return w;
}

// The waiting after a check at `now` that found no server, or null when the next check
// would come after its end.
export function afterFailedCheck(w, now) {
  const tries = w.tries + 1;
  const next = now + linkPause(tries);
  return next > w.until ? null : Object.assign({}, w, { tries, next });
}

// The waiting after a job that waiting `w` started stopped for the network again at
// `now`, `seen` being what its events told (bytesLeft). A job that stored a byte beyond
// what every earlier job of the waiting had got to begins a new waiting of `ms`; one that
// did not is a failed check of the same waiting, whose time runs on from its first
// failure. Null when that time is up: the waiting gives up.
export function afterResumedJob(w, seen, now, ms = LINK_WAIT_MS) {
  const gained = !!seen && seen.least < seen.first && !(Number.isFinite(w.left) && seen.least >= w.left);
  if (gained) return linkWait(now, ms, seen.least);
  const next = afterFailedCheck(w, now);
  if (next && seen && !(Number.isFinite(w.left) && w.left <= seen.least)) next.left = seen.least;
  return next;
}

// A waiting as kept in the page's session (a reload reads it back), or null for a
// record that is not one or has ended by `now`. One that has started a job (`resumed`)
// is kept until that job ends, whenever that is.
export function keptWait(value, now) {
  const w = value && typeof value === 'object' ? value : null;
  if (!w || ![w.until, w.tries, w.next].every(Number.isFinite)) return null;
  const resumed = w.resumed === true;
  if (!resumed && w.until <= now) return null;
  const out = { until: w.until, tries: Math.max(0, Math.floor(w.tries)), next: Math.min(w.next, w.until) };
  if (Number.isFinite(w.left)) out.left = w.left;
  if (resumed) out.resumed = true;
  return out;
}

// How long a running transfer may go without a byte before the screen says the link is
// still; and whether `p` has, given when its byte count last moved (ms).
export const STALL_MS = 5000;
export function stalled(p, movedAt, now) {
  return !!p && p.phase === 'download' && now - movedAt >= STALL_MS;
}
