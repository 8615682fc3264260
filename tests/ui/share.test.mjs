// Sharing without internet as the pages draw it: what a source offers against this
// library, what the export summary counts, the sentences of a failed copy or import,
// and the markup of both screens and of their final cards.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import * as m from '../../ui/model.js';
import { sentence, SENTENCES } from '../../ui/format.js';
import { exportBarView, exportPicks, exportView, importBarView, importView } from '../../ui/views/share.js';
import { finalView, runningView } from '../../ui/views/progress.js';

const ch = (key, n, hash) => ({ key, n, label: `L${n}`, title: `T${n}`, hash, size: 10 });
const book = (id, size, chapters, extra = {}) => ({ id, slug: id, title: `${id} title`, size, chapters, ...extra });

// The source: class 9 lists an English edition first; class 6 comes after class 9.
const source = {
  shared: { hash: 'S', size: 500 },
  classes: [
    { n: 9, label: 'নবম শ্রেণি', books: [
      book('physics-en', 1000, [ch('pe1', 1, 'a')]),
      book('physics', 2000, [ch('p1', 1, 'p1'), ch('p2', 2, 'p2new')]),
      book('math', 3000, [ch('m1', 1, 'm1')]),
    ] },
    { n: 6, label: 'ষষ্ঠ শ্রেণি', books: [book('bangla', 4000, [ch('b1', 1, 'b1'), ch('b2', 2, 'b2')])] },
  ],
};
const installed = (id, class_n, chapters, extra = {}) =>
  ({ id, class_n, class_label: `C${class_n}`, title: `${id} title`, size: 100 * class_n, chapters, ...extra });
// math as the source has it; physics with an older p2; bangla without b2.
const lib = { shared_hash: 'S', shared_bytes: 5000, books: [
  installed('math', 9, [{ key: 'm1', n: 1, hash: 'm1' }]),
  installed('physics', 9, [{ key: 'p1', n: 1, hash: 'p1' }, { key: 'p2', n: 2, hash: 'p2old' }]),
  installed('bangla', 6, [{ key: 'b1', n: 1, hash: 'b1' }]),
] };

it('a source offers its books by class, Bengali first, marking those already here and updates', () => {
  const cases = [
    [lib, [['bangla', 'newer'], ['physics', 'newer'], ['math', 'have'], ['physics-en', 'new']]],
    [{ books: [] }, [['bangla', 'new'], ['physics', 'new'], ['math', 'new'], ['physics-en', 'new']]],
  ];
  for (const [l, want] of cases) {
    const got = m.offerList(source, l).map((e) => [e.book.id, e.have ? 'have' : e.newer ? 'newer' : 'new']);
    assert.deepEqual(got, want);
  }
  assert.deepEqual(m.offerList(null, lib), [], 'no catalogue offers nothing');
  assert.deepEqual(m.offerList({ classes: [] }, lib), []);
});

it('a source reads as a folder path or an address', () => {
  const cases = [
    ['file:///media/usb/%E0%A6%AC%E0%A6%87%20folder', '/media/usb/বই folder'],
    ['file:///', '/'],
    ['file:///bad%E0%A6', 'file:///bad%E0%A6'],
    ['http://192.168.1.10:8000', 'http://192.168.1.10:8000'],
    ['http://h/%20', 'http://h/%20'],
  ];
  for (const [origin, want] of cases) assert.equal(m.sourceLabel(origin), want, origin);
});

it('the export summary counts the ticked installed books in shelf order, and the shared files once', () => {
  const cases = [
    [['physics', 'bangla', 'math'], ['bangla', 'math', 'physics'], 2400 + 5000, 5000],
    [['physics', 'not-installed'], ['physics'], 900 + 5000, 5000],
    [[], [], 0, 0],
  ];
  for (const [picked, ids, bytes, shared] of cases) {
    const sum = m.exportSummary(lib, null, new Set(picked));
    assert.deepEqual(sum.books.map((b) => b.id), ids, picked.join());
    assert.equal(sum.bytes, bytes);
    assert.equal(sum.shared, shared);
  }
  assert.equal(m.exportSummary({ books: lib.books }, null, new Set(['math'])).shared, 0,
    'a library record without the key counts none');
});

it('a failed copy or import says what the folder or the other computer did wrong', () => {
  const cases = [
    ['storage', 'export', /^ফোল্ডারে বা পেনড্রাইভে জায়গা নেই/],
    ['bad_path', 'export', /^এই ফোল্ডারে কপি করা যাবে না/],
    ['network', 'import', /^ফোল্ডার বা নেটওয়ার্কের কম্পিউটারটি পাওয়া যায়নি/],
    ['mismatch', 'import', /^একটি ফাইল নষ্ট, তাই সেটি তাকে তোলা হয়নি/],
    ['not_found', 'import', /ওই ফোল্ডারে নেই।$/],
  ];
  for (const [kind, mode, want] of cases) {
    assert.match(sentence(kind, mode), want, `${mode}/${kind}`);
    assert.notEqual(sentence(kind, mode), SENTENCES[kind], `${mode}/${kind} has its own words`);
  }
  // Elsewhere the general table holds; kinds without words stay without.
  const same = [['network', 'export'], ['storage', 'import'], ['storage', 'download'], ['storage', undefined],
    ['mismatch', 'update'], ['storage', 'toString'], ['network', '__proto__']];
  for (const [kind, mode] of same) assert.equal(sentence(kind, mode), SENTENCES[kind], `${mode}/${kind}`);
  for (const mode of ['export', 'import', undefined]) {
    assert.equal(sentence('cancelled', mode), '');
    assert.equal(sentence(undefined, mode), '');
  }
});

const info = (chooser) => ({ content_base: 'mirolanta://localhost', server: 'http://srv', folder_chooser: chooser, free_bytes: 5e9 });
const state = (over = {}) => ({ info: info(false), online: false, manifest: null, lib, ...over });
const count = (markup, re) => (String(markup).match(re) || []).length;

it('the export screen lists every installed book with its tick, and the folder chooser only where the window has one', () => {
  const st = { out: new Set(['physics']), dest: '' };
  const page = String(exportView(state(), st));
  assert.equal(count(page, /<input type="checkbox"/g), 3);
  assert.equal(count(page, / checked>/g), 1);
  assert.match(page, /<input type="checkbox" value="physics" data-id="physics" checked>/);
  assert.match(page, /<button type="button" class="btn btn-ghost" id="export-all">সব বাছো<\/button>/);
  assert.match(page, /id="share-dest"/, 'the path field is always there');
  assert.doesNotMatch(page, /ফোল্ডার বেছে নাও/);
  assert.match(String(exportView(state({ info: info(true) }), st)),
    /<button type="button" class="btn btn-ghost" id="pick-export" data-purpose="export">ফোল্ডার বেছে নাও<\/button>/);
  assert.match(String(exportView(state(), { out: new Set(['physics', 'math', 'bangla']), dest: '' })), /id="export-all">বাছাই মুছো</);
  // An empty shelf has nothing to copy.
  const empty = String(exportView(state({ lib: { books: [] } }), st));
  assert.doesNotMatch(empty, /share-dest|checkbox/);
  assert.match(empty, /href="#download"/);
});

it('the export screen starts with every book ticked, and again once the shelf has changed', () => {
  const st = { out: null, outShelf: null };
  assert.deepEqual([...exportPicks(st, lib)], ['math', 'physics', 'bangla']);
  st.out.delete('math');
  assert.deepEqual([...exportPicks(st, { books: [...lib.books].reverse() })], ['physics', 'bangla'], 'same books: kept');
  const more = { books: [...lib.books, installed('new', 6, [])] };
  assert.deepEqual([...exportPicks(st, more)], ['math', 'physics', 'bangla', 'new']);
  assert.deepEqual([...exportPicks(st, { books: [] })], []);
});

it('the copy button waits for books and a folder', () => {
  const cases = [
    [['physics'], '/media/usb', true],
    [['physics'], '   ', false],
    [[], '/media/usb', false],
  ];
  for (const [out, dest, ready] of cases) {
    const bar = String(exportBarView(state(), { out: new Set(out), dest }));
    assert.equal(/id="export-go" disabled/.test(bar), !ready, `${out} ${JSON.stringify(dest)}`);
  }
  const bar = String(exportBarView(state(), { out: new Set(['physics', 'bangla']), dest: '/x' }));
  assert.match(bar, /<b>২টি বই · ৭ KB<\/b><small>bangla title, physics title · সব বইয়ে লাগে এমন সাধারণ ফাইল ৫ KB \(একবারই\)<\/small>/);
});

it('the import screen shows the offer with the chooser\'s cards, escaping whatever the source says', () => {
  const hostile = { classes: [{ n: 9, label: 'নবম <b>শ্রেণি</b>', books: [
    book('x"><img src=x onerror=1>', 10, [], { title: '<script>alert(1)</script>', cover: '/c.png' }),
    ...source.classes[0].books] }] };
  const st = { source: '/media/usb', offer: { origin: 'http://10.0.0.5:8000/<i>', manifest: hostile },
    picked: new Set(['physics', 'x"><img src=x onerror=1>']), looking: false, lookError: null };
  const page = String(importView(state(), st));
  assert.doesNotMatch(page, /<script>|<img|<i>|<b>শ্রেণি/);
  assert.match(page, /&lt;script&gt;alert\(1\)&lt;\/script&gt;/);
  assert.match(page, /<span class="origin">http:\/\/10\.0\.0\.5:8000\/&lt;i&gt;<\/span>/);
  // math is here as the source has it: a tag, no checkbox. physics is an update, ticked.
  assert.match(page, /<label class="pick have">(?:(?!<\/label>).)*math title(?:(?!<\/label>).)*ডাউনলোড হয়েছে/);
  assert.doesNotMatch(page, /value="math"/);
  assert.match(page, /<label class="pick on"><input type="checkbox" value="physics" data-id="physics" checked>(?:(?!<\/label>).)*নতুন সংস্করণ/);
  assert.match(page, /<label class="pick"><input type="checkbox" value="physics-en" data-id="physics-en">/);
  // A network source's covers come from it; a folder's never do.
  assert.match(page, /background-image:url\(&quot;http:\/\/10\.0\.0\.5:8000\/&lt;i&gt;\/c\.png&quot;\)/);
  const folder = String(importView(state(), { ...st, offer: { origin: 'file:///media/usb', manifest: hostile } }));
  assert.doesNotMatch(folder, /background-image/);

  const failed = String(importView(state(), { source: 'x', offer: null, picked: new Set(), looking: false, lookError: 'no <such> folder' }));
  assert.match(failed, /<div class="err">এখানে বইয়ের তালিকা পাওয়া যায়নি \(no &lt;such&gt; folder\)/);
  assert.doesNotMatch(failed, /id="sum"/, 'no summary bar without an offer');
  // While a source is read, it can be given up on; not otherwise.
  const looking = String(importView(state(), { source: 'x', offer: null, picked: new Set(), looking: true, lookError: null }));
  assert.match(looking, /disabled>খোঁজা হচ্ছে…<\/button> <button type="button" class="btn btn-ghost" id="share-look-cancel">বাতিল করো<\/button>/);
  assert.doesNotMatch(failed, /share-look-cancel/);
});

it('the import summary is the chooser\'s: the shared files once when due, and the free space', () => {
  const st = { offer: { origin: 'file:///u/', manifest: source }, picked: new Set(['physics-en', 'physics']) };
  const fresh = String(importBarView(state({ lib: { books: [] } }), st));
  assert.match(fresh, /<b>২টি বই · ৪ KB<\/b><small>physics-en title, physics title · সব বইয়ে লাগে এমন সাধারণ ফাইল ১ KB \(একবারই\)<\/small>/);
  assert.match(fresh, /ফাঁকা জায়গা ৫.০০ GB/);
  assert.doesNotMatch(fresh, /id="import-go" disabled/);
  assert.doesNotMatch(String(importBarView(state(), st)), /সাধারণ ফাইল/, 'the shared files are here already');
  assert.match(String(importBarView(state(), { ...st, picked: new Set() })), /<b>বই বেছে নাও<\/b>(?:.)*id="import-go" disabled/);
});

it('copy and import jobs have their own headings and final words', () => {
  const rec = (mode, phase, extra = {}) => ({ mode, books: ['a'], phase, done: 0, total: 0, files_done: 0,
    files_total: 0, current: '', ...extra });
  const cases = [
    [rec('export', 'prepare'), 'কপি হচ্ছে…'],
    [rec('import', 'download'), 'বই আনা হচ্ছে…'],
    [rec('download', 'download'), 'ডাউনলোড হচ্ছে…'],
  ];
  for (const [p, h] of cases) assert.match(String(runningView(p, ['A'])), new RegExp(`<h1>${h}</h1>`));

  const done = String(finalView(rec('export', 'done', { dest: '/media/<usb>', job: {} }), ['A']));
  assert.match(done, /<h1>কপি শেষ!<\/h1>/);
  assert.match(done, /<code>\/media\/&lt;usb&gt;<\/code>/);
  assert.match(String(finalView(rec('import', 'done', { job: {} }), ['A'])),
    /<h1>বই আনা শেষ!<\/h1><p class="sub">বইগুলো তোমার তাকে উঠে গেছে।/);

  const full = String(finalView(rec('export', 'error', { kind: 'storage', error: 'No space left on device', job: {} }), ['A']));
  assert.match(full, /<h1>কপি থেমে গেছে<\/h1><p class="why">ফোল্ডারে বা পেনড্রাইভে জায়গা নেই/);
  assert.match(full, /<p class="sub tech">No space left on device<\/p>/);
  assert.match(full, /id="again"/);
  // A copy found running after a reload is tried again from its form; an import found so
  // cannot be started again from here.
  const found = String(finalView(rec('export', 'error', { kind: 'cancelled', error: 'বাতিল করা হয়েছে' }), ['A']));
  assert.match(found, /id="again"/);
  const brought = String(finalView(rec('import', 'error', { kind: 'cancelled', error: 'বাতিল করা হয়েছে' }), ['A']));
  assert.doesNotMatch(brought, /id="again"/);
  assert.match(brought, /id="to-shelf"/);
});
