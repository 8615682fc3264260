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
