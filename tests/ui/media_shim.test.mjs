// The desktop window's media script for content pages, run on a small stand-in of the
// DOM: what it does to a page's media elements and <source> children, and what the page
// keeps seeing of them.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import vm from 'node:vm';

const SCRIPT = fs.readFileSync(new URL('../../src/shell/gtk/media_shim.js', import.meta.url), 'utf8');
const BASE = 'http://127.0.0.1:4000/0123abcd';
const LESSON = 'mirolanta://localhost/book/k/lesson/intro';
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

// A page: the DOM members the script wraps or reads, the script run in it with
// `mediaBase`, and what the page's native side saw (fetches, loads, plays, blobs).
function page({ mediaBase = BASE, loaded = true, fetchStatus = 200 } = {}) {
  const seen = { fetched: [], revoked: [], blobs: 0 };
  const observers = [];
  const listeners = { window: [], document: [] };
  const on = (list) => (type, fn) => list.push({ type, fn });
  const fire = (list, type, target) => { for (const l of list) if (l.type === type) l.fn({ target }); };

  class Node {}
  Node.ELEMENT_NODE = 1;
  class Element extends Node {
    constructor(tag) {
      super();
      Object.assign(this, { tagName: tag, nodeType: 1, attrs: new Map(), children: [], parentElement: null });
    }
    get baseURI() { return LESSON; }
    getAttribute(name) { return this.attrs.has(name) ? this.attrs.get(name) : null; }
    setAttribute(name, value) { this.attrs.set(name, String(value)); }
    removeAttribute(name) { this.attrs.delete(name); }
    append(child) {
      child.parentElement = this;
      this.children.push(child);
      const records = [{ type: 'childList', addedNodes: [child] }];
      queueMicrotask(() => { for (const fn of observers) fn(records); });
      return child;
    }
    // Only the selector the script asks with: media with a source, and their <source>s.
    matches() {
      const media = (el) => el && (el.tagName === 'audio' || el.tagName === 'video');
      return this.attrs.has('src') && (media(this) || (this.tagName === 'source' && media(this.parentElement)));
    }
    querySelectorAll(selector) {
      return this.children.flatMap((c) => [...(c.matches(selector) ? [c] : []), ...c.querySelectorAll(selector)]);
    }
  }
  const nativeSrc = {
    configurable: true,
    get() { return this.attrs.has('src') ? new URL(this.attrs.get('src'), LESSON).href : ''; },
    set(value) { this.attrs.set('src', String(value)); },
  };
  class HTMLSourceElement extends Element {}
  Object.defineProperty(HTMLSourceElement.prototype, 'src', nativeSrc);
  class HTMLMediaElement extends Element {
    constructor(tag) {
      super(tag);
      Object.assign(this, { preload: 'auto', autoplay: false, networkState: 0, readyState: 0, error: null,
        paused: true, loads: 0, plays: 0, playing: '' });
    }
    load() {
      this.loads += 1;
      this.networkState = 2;
      const source = this.children.find((c) => c.attrs.has('src'));
      this.playing = this.attrs.get('src') || (source && source.attrs.get('src')) || '';
    }
    play() {
      this.plays += 1;
      this.paused = false;
      return Promise.resolve();
    }
  }
  HTMLMediaElement.NETWORK_EMPTY = 0;
  Object.defineProperty(HTMLMediaElement.prototype, 'src', nativeSrc);
  Object.defineProperty(HTMLMediaElement.prototype, 'currentSrc', {
    configurable: true, get() { return this.playing; },
  });
  class Audio extends HTMLMediaElement { constructor() { super('audio'); } }

  const document = new Element('#document');
  Object.assign(document, { readyState: loaded ? 'complete' : 'loading', addEventListener: on(listeners.document) });
  const window = {
    Node, Element, HTMLMediaElement, HTMLSourceElement, Audio, document, Promise, TypeError, WeakMap, Map,
    MutationObserver: class { constructor(fn) { observers.push(fn); } observe() {} },
    URL: Object.assign(function (...a) { return new URL(...a); }, {
      createObjectURL: () => `blob:mirolanta://localhost/${++seen.blobs}`,
      revokeObjectURL: (a) => seen.revoked.push(a),
    }),
    fetch: (url) => {
      seen.fetched.push(url);
      return Promise.resolve({ ok: fetchStatus === 200, status: fetchStatus, blob: () => Promise.resolve({}) });
    },
    addEventListener: on(listeners.window),
  };
  window.window = window;
  vm.createContext(window);
  vm.runInContext(SCRIPT, window)('mirolanta:', mediaBase);
  const el = (tag) => (tag === 'source' ? new HTMLSourceElement(tag) : new HTMLMediaElement(tag));
  return {
    window, document, seen, el,
    fireLoad: () => fire(listeners.window, 'load', window),
    fireError: (target) => fire(listeners.document, 'error', target),
  };
}

it('a content source plays from the media address while the page sees the address it gave', async () => {
  const cases = [
    ['a.mp3', 'mirolanta://localhost/book/k/lesson/a.mp3', `${BASE}/book/k/lesson/a.mp3`],
    ['/book/k/b.ogg?v=2', 'mirolanta://localhost/book/k/b.ogg?v=2', `${BASE}/book/k/b.ogg?v=2`],
    ['mirolanta://localhost/_ext/x/c.mp4', 'mirolanta://localhost/_ext/x/c.mp4', `${BASE}/_ext/x/c.mp4`],
  ];
  const ways = {
    property: (p, given) => { const a = p.el('audio'); a.src = given; return a; },
    setAttribute: (p, given) => { const a = p.el('video'); a.setAttribute('SRC', given); return a; },
    Audio: (p, given) => new p.window.Audio(given),
    markup: (p, given) => { const a = p.el('audio'); a.attrs.set('src', given); return p.document.append(a); },
  };
  for (const [given, content, media] of cases) {
    for (const [way, make] of Object.entries(ways)) {
      const p = page();
      const a = make(p, given);
      await settle();
      const what = `${way} ${given}`;
      assert.equal(a.attrs.get('src'), media, what);
      assert.equal(a.src, content, what);
      assert.equal(a.getAttribute('src'), given, what);
      a.load();
      assert.equal(a.currentSrc, content, what);
      assert.deepEqual(p.seen.fetched, [], what);
    }
  }
});

it('any other source, and a source a script gives later, is the element\'s own at once', async () => {
  const p = page();
  const a = p.el('audio');
  a.src = 'a.mp3';
  for (const other of ['https://example.org/a.mp3', 'data:audio/wav;base64,AAAA']) {
    a.src = other;
    assert.equal(a.attrs.get('src'), other);
    assert.equal(a.src, other);
    await settle();
    assert.equal(a.attrs.get('src'), other, 'a content address given before it is not put back');
  }
});

it('<source> children of a media element get their media address, and the element loads it', async () => {
  const p = page();
  const video = p.el('video');
  const source = p.el('source');
  source.attrs.set('src', 'clip.mp4');
  video.append(source);
  p.document.append(video);
  await settle();
  await settle();
  assert.equal(source.attrs.get('src'), `${BASE}/book/k/lesson/clip.mp4`);
  assert.equal(source.src, 'mirolanta://localhost/book/k/lesson/clip.mp4');
  assert.equal(video.loads, 1, 'the element that played nothing yet is restarted');
  assert.equal(video.currentSrc, 'mirolanta://localhost/book/k/lesson/clip.mp4');
});

it('the media address is given only once the page has loaded, or the element is to play', async () => {
  const p = page({ loaded: false });
  const a = p.el('audio');
  a.src = 'a.mp3';
  await settle();
  assert.equal(a.attrs.get('src'), undefined, 'nothing while the page loads');
  p.fireLoad();
  await settle();
  assert.equal(a.attrs.get('src'), `${BASE}/book/k/lesson/a.mp3`);

  // An element that asks to load nothing before it is played waits for play() or load().
  for (const start of ['play', 'load']) {
    const q = page();
    const b = q.el('audio');
    b.preload = 'none';
    b.src = 'b.mp3';
    await settle();
    assert.equal(b.attrs.get('src'), undefined, start);
    const played = b[start]();
    await played;
    await settle();
    assert.equal(b.attrs.get('src'), `${BASE}/book/k/lesson/b.mp3`, start);
    if (start === 'play') assert.ok(b.plays >= 1 && !b.paused, 'play() plays once the address is in place');
  }
});

it('without a media address, each content source plays from one blob of its bytes', async () => {
  const p = page({ mediaBase: '' });
  const [a, b] = [p.el('audio'), p.el('audio')];
  a.src = 'a.mp3';
  b.src = 'a.mp3';
  await settle();
  await settle();
  assert.deepEqual(p.seen.fetched, ['mirolanta://localhost/book/k/lesson/a.mp3'], 'one fetch for both');
  assert.equal(a.attrs.get('src'), 'blob:mirolanta://localhost/1');
  assert.equal(b.attrs.get('src'), 'blob:mirolanta://localhost/1');
  assert.equal(a.src, 'mirolanta://localhost/book/k/lesson/a.mp3');

  // The blob goes once the last element that plays it has moved on.
  a.src = 'https://example.org/x.mp3';
  await settle();
  assert.deepEqual(p.seen.revoked, []);
  b.src = 'https://example.org/y.mp3';
  await settle();
  assert.deepEqual(p.seen.revoked, ['blob:mirolanta://localhost/1']);

  // A source that cannot be read is given to the element as it was, to fail on its own.
  const q = page({ mediaBase: '', fetchStatus: 404 });
  const c = q.el('audio');
  c.src = 'gone.mp3';
  await settle();
  await settle();
  assert.equal(c.attrs.get('src'), 'gone.mp3');
});

it('a blob that fails with "source not supported" is loaded again, at most three times', async () => {
  const p = page({ mediaBase: '' });
  const a = p.el('audio');
  a.src = 'a.mp3';
  await settle();
  await settle();
  const cases = [[{ code: 3 }, 0], [{ code: 4 }, 1], [{ code: 4 }, 2], [{ code: 4 }, 3], [{ code: 4 }, 3]];
  for (const [error, loads] of cases) {
    a.error = error;
    p.fireError(a);
    assert.equal(a.loads, loads, `error ${error.code}`);
  }
});
