// The media script of content pages in the desktop window (see media.cc): each media
// element and <source> plays its content-scheme source from the window's media address,
// or from a blob: address of its bytes when there is none, while the page keeps seeing
// the addresses it gave. An expression: the window calls it with the content scheme's
// protocol ("mirolanta:") and the media address ("" when there is none).
((scheme, mediaBase) => {
  'use strict';
  const Media = HTMLMediaElement.prototype;
  const Source = HTMLSourceElement.prototype;
  const native = {
    getAttribute: Element.prototype.getAttribute,
    setAttribute: Element.prototype.setAttribute,
    removeAttribute: Element.prototype.removeAttribute,
    play: Media.play,
    load: Media.load,
    currentSrc: Object.getOwnPropertyDescriptor(Media, 'currentSrc').get,
    mediaSrc: Object.getOwnPropertyDescriptor(Media, 'src'),
    sourceSrc: Object.getOwnPropertyDescriptor(Source, 'src'),
    Audio: window.Audio,
    // Taken before any page script could replace them.
    fetch: window.fetch.bind(window),
    URL: window.URL,
  };

  // One media address per content address, shared by the elements that play it; a
  // blob: address is revoked only when the last of them has moved to another source.
  const addresses = new Map();  // content address -> { count, address: Promise<string> }
  const loaded = new Promise((resolve) => {
    if (document.readyState === 'complete') resolve();
    else window.addEventListener('load', () => resolve(), { once: true, capture: true });
  });
  const contentOf = new Map();  // media address -> content address
  function acquire(url) {
    let entry = addresses.get(url);
    if (!entry && mediaBase) {
      const u = new native.URL(url);
      const address = mediaBase + u.pathname + u.search;
      contentOf.set(address, url);
      // Given only once the page has loaded: a media element with a source holds back
      // the page's load event until its media engine has started, which takes seconds
      // on a slow computer, and a lesson is readable long before.
      entry = { count: 0, address: loaded.then(() => address) };
      addresses.set(url, entry);
    }
    if (!entry) {
      entry = { count: 0, address: null };
      const made = entry;
      made.address = native.fetch(url)
        .then((r) => { if (!r.ok) throw new Error('status ' + r.status); return r.blob(); })
        .then((blob) => { const a = native.URL.createObjectURL(blob); contentOf.set(a, url); return a; });
      made.address.catch(() => { if (addresses.get(url) === made) addresses.delete(url); });
      addresses.set(url, made);
    }
    entry.count += 1;
    return entry.address;
  }
  function release(url) {
    const entry = addresses.get(url);
    if (!entry || --entry.count > 0) return;
    addresses.delete(url);
    entry.address.then((a) => {
      contentOf.delete(a);
      if (a.startsWith('blob:')) native.URL.revokeObjectURL(a);
    }, () => {});
  }

  // A media element that asks to load nothing before it is played (preload "none",
  // no autoplay) gets its media address only once it is played or loaded: the media
  // engine, about 15 MB of the web process once started, then starts for a lesson
  // whose audio is listened to, not for every lesson read.
  const idle = new WeakMap();  // media element -> { waiting: Promise, start() }, shared by its sources
  function waits(media) {
    return media.preload === 'none' && !media.autoplay;
  }
  function wanted(media) {
    if (!media || !waits(media)) return wake(media);
    let entry = idle.get(media);
    if (!entry) {
      entry = {};
      entry.waiting = new Promise((resolve) => { entry.start = resolve; });
      idle.set(media, entry);
    }
    return entry.waiting;
  }
  function wake(media) {
    const entry = media && idle.get(media);
    if (entry) {
      idle.delete(media);
      entry.start();
    }
    return Promise.resolve();
  }

  const asked = new WeakMap();    // element -> { url, attr, shown }: the source it was given
  const held = new WeakMap();     // element -> content address of the media address it plays
  const pending = new WeakMap();  // media element -> promise of its sources being in place

  function contentUrl(value, base) {
    try {
      const url = new native.URL(value, base);
      return url.protocol === scheme ? url.href : null;
    } catch (_) {
      return null;
    }
  }
  function isMediaOrSource(el) {
    return el instanceof HTMLMediaElement || el instanceof HTMLSourceElement;
  }
  // What the shim asked of `el`, while the native attribute is still what it left.
  function current(el) {
    const ask = asked.get(el);
    return ask && native.getAttribute.call(el, 'src') === ask.shown ? ask : null;
  }
  function hold(el, url) {
    const before = held.get(el);
    if (url) held.set(el, url); else held.delete(el);
    if (before) release(before);
  }
  function wait(media, done) {
    const before = pending.get(media);
    const all = (before ? Promise.all([before, done]) : done).then(() => {
      if (pending.get(media) === all) pending.delete(media);
    });
    pending.set(media, all);
  }

  // Gives a media or <source> element `value` as its source.
  function assign(el, value) {
    const attr = String(value);
    const url = contentUrl(attr, el.baseURI);
    if (!url) {
      asked.delete(el);
      native.setAttribute.call(el, 'src', attr);
      hold(el, null);
      return;
    }
    // A media element drops its previous source at once, as a native change of
    // `src` would, and a content address that markup put there goes before the
    // engine tries it and fails. A <source> keeps its attribute (its failure only
    // moves the element on to the next source) unless its element waits to be played.
    const parent = el.parentElement;
    const media = el instanceof HTMLMediaElement ? el : parent instanceof HTMLMediaElement ? parent : null;
    if (el instanceof HTMLMediaElement) {
      native.removeAttribute.call(el, 'src');
      if (el.networkState !== HTMLMediaElement.NETWORK_EMPTY) native.load.call(el);
    } else if (media && waits(media)) {
      native.removeAttribute.call(el, 'src');
    }
    const ask = { url, attr, shown: native.getAttribute.call(el, 'src') };
    asked.set(el, ask);
    const done = wanted(media).then(() => acquire(url)).then((address) => {
      if (asked.get(el) !== ask) return release(url);
      ask.shown = address;
      native.setAttribute.call(el, 'src', address);
      hold(el, url);
      // A changed <source> counts only on the next load; restart one that plays nothing yet.
      if (media && media !== el && media.readyState === 0 && native.getAttribute.call(media, 'src') === null)
        native.load.call(media);
    }, () => {
      if (asked.get(el) !== ask) return;
      // Unreadable: the element gets the address itself and reports its own error.
      asked.delete(el);
      native.setAttribute.call(el, 'src', attr);
      hold(el, null);
    });
    if (media) wait(media, done);
  }

  function srcProperty(descriptor) {
    return {
      configurable: true,
      enumerable: true,
      get() { const ask = current(this); return ask ? ask.url : descriptor.get.call(this); },
      set(value) { assign(this, value); },
    };
  }
  Object.defineProperty(Media, 'src', srcProperty(native.mediaSrc));
  Object.defineProperty(Source, 'src', srcProperty(native.sourceSrc));
  Object.defineProperty(Media, 'currentSrc', {
    configurable: true,
    enumerable: true,
    get() { const s = native.currentSrc.call(this); return contentOf.get(s) || s; },
  });
  Element.prototype.setAttribute = function setAttribute(name, value) {
    if (isMediaOrSource(this) && String(name).toLowerCase() === 'src') return assign(this, value);
    return native.setAttribute.apply(this, arguments);
  };
  Element.prototype.getAttribute = function getAttribute(name) {
    if (isMediaOrSource(this) && String(name).toLowerCase() === 'src') {
      const ask = current(this);
      if (ask) return ask.attr;
    }
    return native.getAttribute.apply(this, arguments);
  };
  // On a busy machine a load of a blob that replaced a content address can fail with
  // "source not supported" (error 4) although the bytes are whole; loading the same
  // blob again plays. Each element gets a few such reloads per blob: when the error
  // comes, and when a play() fails on it.
  const kReloads = 3;
  const reloads = new WeakMap();  // element -> { src: blob: address, n: reloads so far }
  function ownBlob(media) {
    const src = native.getAttribute.call(media, 'src');
    return src && contentOf.has(src) ? src : null;
  }
  function reloadAgain(media) {
    const src = ownBlob(media);
    if (!src || !media.error || media.error.code !== 4) return false;
    let r = reloads.get(media);
    if (!r || r.src !== src) reloads.set(media, r = { src, n: 0 });
    if (r.n >= kReloads) return false;
    r.n++;
    native.load.call(media);
    return true;
  }
  document.addEventListener('error', (e) => {
    if (e.target instanceof HTMLMediaElement) reloadAgain(e.target);
  }, true);
  // A play() that a failed load rejects is made again while reloads are left: at once
  // when the load is being retried, and after the retry otherwise.
  function playOnce(media, left = kReloads) {
    return native.play.call(media).catch((e) => {
      if (left <= 0 || !ownBlob(media)) throw e;
      if (media.error) {
        if (!reloadAgain(media)) throw e;
      }
      return playOnce(media, left - 1);
    });
  }

  // play() before the blob is in place would be cancelled by the switch to it, so it
  // is repeated once the blob is there. The early call still counts the user's
  // gesture for this element, which a long fetch would otherwise outlast.
  Media.play = function play() {
    wake(this);
    const ready = pending.get(this);
    if (!ready) return playOnce(this);
    native.play.call(this).catch(() => {});
    return ready.then(() => playOnce(this));
  };
  Media.load = function load() {
    wake(this);
    return native.load.call(this);
  };
  // The element's own controls play it without calling the page's play(). Once its
  // sources are in place it plays: a <source> put in place reloads the element, which
  // pauses it again.
  document.addEventListener('play', (e) => {
    const media = e.target;
    if (!(media instanceof HTMLMediaElement) || !idle.has(media)) return;
    wake(media);
    const ready = pending.get(media);
    if (ready) ready.then(() => { if (media.paused) playOnce(media).catch(() => {}); });
  }, true);
  function Audio(src) {
    if (!new.target) throw new TypeError("Constructor Audio requires 'new'");
    const el = new native.Audio();
    if (src !== undefined) assign(el, src);
    return el;
  }
  Audio.prototype = native.Audio.prototype;
  Object.defineProperty(window, 'Audio', { value: Audio, writable: true, configurable: true });

  // Elements from markup, innerHTML and the like arrive with the attribute already set.
  const SELECTOR = 'audio[src], video[src], audio > source[src], video > source[src]';
  function adopt(el) {
    const value = native.getAttribute.call(el, 'src');
    if (value !== null && !current(el) && contentUrl(value, el.baseURI)) assign(el, value);
  }
  new MutationObserver((records) => {
    for (const record of records) {
      if (record.type === 'attributes') {
        const el = record.target;
        if (el instanceof HTMLMediaElement && !waits(el)) wake(el);
        continue;
      }
      for (const node of record.addedNodes) {
        if (node.nodeType !== Node.ELEMENT_NODE) continue;
        if (node.matches(SELECTOR)) adopt(node);
        for (const el of node.querySelectorAll(SELECTOR)) adopt(el);
      }
    }
  }).observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ['preload', 'autoplay'] });
})
