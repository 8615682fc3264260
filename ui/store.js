// The page state `S`, the single store of the page, and who hears of its changes.
// Screens read `S` afresh at every drawing. `set` assigns and then tells each
// subscriber which keys it was given (whether or not their values changed).

export const S = {
  info: null,
  manifest: null,
  online: false,
  error: null,
  errorKind: null,  // the kind of the catalogue failure in `error`
  triedAt: null,    // when the catalogue was last asked for (a Date)
  lib: { books: [] },
  cls: null,
  q: '',
  picked: new Set(),
  progress: null,
  dismissed: false,
  noticesRead: false,  // the start's notices were acknowledged on the shelf
  reading: { opened: [] },  // the `reading` record: opened chapters, most recent first
  waiting: null,  // the waiting for the server after a download stopped for the network
  gaveUp: false,  // the last waiting's time ran out with no download through
};

// State of the page that is not part of `S`: the text of a failed `info` or `library`
// call at the last refresh, or null. The shelf shows it, because a library that could
// not be read is not an empty one.
export const shell = { loadError: null };

// The sharing screens' form, kept while the page lives and changed in place by them:
// what is ticked, the folder or address typed or chosen, and the source's offer once
// read. A copy that failed sends the student back to the export form with its folder.
export const sharing = {
  out: null,           // ids ticked for copying; all when the screen first opens
  outShelf: null,      // the shelf's books when `out` was made (`exportPicks`)
  dest: '',            // the folder to copy into
  destError: null,     // why that folder cannot take the copy, said beside it
  source: '',          // the folder or address to bring books from, as typed
  offer: null,         // { origin, manifest, foundIn } of the source, as `share_catalogue` read it
  picked: new Set(),   // ids of offered books ticked for bringing
  looking: false,      // a `share_catalogue` call is under way
  stopped: false,      // the student cancelled that call: its failure is no news
  lookError: null,     // the text of the last failed one
};

const subscribers = new Set();

export function subscribe(fn) {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

export function set(patch) {
  Object.assign(S, patch);
  const keys = Object.keys(patch);
  for (const fn of Array.from(subscribers)) fn(keys, S);
}
