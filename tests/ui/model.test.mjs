// The page's derivations from its state, as tables of cases over one small catalogue
// and library: orders, update detection, plans, sizes and routes.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import * as m from '../../ui/model.js';
import { shelfView } from '../../ui/views/shelf.js';

const ch = (key, n, hash) => ({ key, n, label: `L${n}`, title: `T${n}`, hash, size: 100 * n });
const book = (id, size, chapters, extra = {}) => ({ id, slug: id.split('__')[1], title: `${id} title`, size, chapters, ...extra });

// Class 6 comes first in the catalogue; class 9 lists an English edition before a
// Bengali one, so catalogue order and the chooser's order differ.
const manifest = {
  shared: { hash: 'S2', size: 5000 },
  classes: [
    { n: 6, label: 'ষষ্ঠ শ্রেণি', books: [book('c6__bangla', 10, [ch('b1', 1, 'h1'), ch('b2', 2, 'h2')])] },
    { n: 9, label: 'নবম শ্রেণি', books: [
      book('c9__physics-en', 20, [ch('pe1', 1, 'x')]),
      book('c9__physics', 30, [ch('p3', 3, 'p3'), ch('p1', 1, 'p1'), ch('p2', 2, 'p2')]),
      book('c9__math', 40, []),
    ] },
  ],
};
const installed = (id, class_n, chapters) => ({ id, class_n, title: id, size: 1, chapters });
// Physics: p1 current, p2 stale, p3 missing, and an installed chapter the catalogue dropped.
const physics = installed('c9__physics', 9, [
  { key: 'p1', n: 1, hash: 'p1' }, { key: 'p2', n: 2, hash: 'old' }, { key: 'gone', n: 0, hash: 'g' }]);
const bangla = installed('c6__bangla', 6, [{ key: 'b1', n: 1, hash: 'h1' }, { key: 'b2', n: 2, hash: 'h2' }]);
const removed = installed('c9__aaa-removed', 9, [{ key: 'r2', n: 2, hash: 'r' }, { key: 'r1', n: 1, hash: 'r' }]);
const lib = { shared_hash: 'S1', books: [removed, bangla, physics] };

const ids = (books) => books.map((b) => b.id);

describe('catalogue and library lookups', () => {
  it('mBooks lists every book in class order, then book order, with its class and index', () => {
    const all = m.mBooks(manifest);
    assert.deepEqual(ids(all), ['c6__bangla', 'c9__physics-en', 'c9__physics', 'c9__math']);
    assert.deepEqual(all.map((b) => [b.cls.n, b.order]), [[6, 0], [9, 0], [9, 1], [9, 2]]);
    assert.equal(manifest.classes[1].books[1].cls, undefined, 'the catalogue itself is not extended');
    for (const none of [null, {}, { classes: 'x' }]) assert.deepEqual(m.mBooks(none), []);
    assert.deepEqual(m.mBooks({ classes: [{ n: 1 }] }), [], 'a class without books');
  });

  it('mBook, libBook and isEn', () => {
    assert.equal(m.mBook(manifest, 'c9__math').order, 2);
    assert.equal(m.mBook(manifest, 'nope'), undefined);
    assert.equal(m.mBook(null, 'c9__math'), undefined);
    assert.equal(m.libBook(lib, 'c6__bangla'), bangla);
    assert.equal(m.libBook(lib, 'c9__math'), undefined);
    const cases = [['english', true], ['c9__english', true], ['c9__physics-en', true],
      ['c9__english-grammar', false], ['c9__en', false], ['english-lit', false]];
    for (const [id, want] of cases) assert.equal(m.isEn({ id }), want, id);
  });

  it('coverUrl never reaches the network while offline', () => {
    const info = { content_base: 'http://local', server: 'https://srv' };
    const b = { cover: '/c.png' };
    const cases = [
      [info, true, b, true, 'http://local/c.png'],
      [info, false, b, true, 'http://local/c.png'],
      [info, true, b, false, 'https://srv/c.png'],
      [info, false, b, false, undefined],
      [info, true, { cover: '' }, true, undefined],
      [info, true, {}, false, undefined],
      [null, true, b, true, undefined],
    ];
    for (const [i, online, bk, local, want] of cases) {
      assert.equal(m.coverUrl(i, online, bk, local), want, JSON.stringify([!!i, online, bk, local]));
    }
  });
});

describe('updates and the shared files', () => {
  it('lists new and changed chapters in library order, then catalogue order', () => {
    const ups = m.updates(manifest, lib);
    assert.deepEqual(ups.map((u) => [u.kind, u.book.id, u.ch.key]),
      [['new', 'c9__physics', 'p3'], ['upd', 'c9__physics', 'p2']]);
    assert.equal(ups[0].book.cls.n, 9, 'entries carry the catalogue book with its class');
    assert.deepEqual(m.badgeCounts(ups), { c9__physics: 2 });
    assert.deepEqual(m.updates(null, lib), []);
  });

  it('sharedOutdated and sharedDue', () => {
    const withShared = (hash, books) => ({ shared_hash: hash, books });
    const cases = [
      // manifest, library, outdated, due
      [manifest, withShared('S1', [bangla]), true, true],
      [manifest, withShared('S2', [bangla]), false, false],
      [manifest, withShared(undefined, [bangla]), true, true],
      [manifest, withShared(null, []), false, true],
      [manifest, withShared('S2', []), false, true],
      [null, withShared('S1', [bangla]), false, false],
      [null, withShared(null, [bangla]), false, true],
      [{ classes: [] }, withShared('S1', [bangla]), true, true],
    ];
    for (const [i, [man, l, outdated, due]] of cases.entries()) {
      assert.equal(m.sharedOutdated(man, l), outdated, `outdated #${i}`);
      assert.equal(m.sharedDue(man, l), due, `due #${i}`);
    }
  });
});

describe('orders', () => {
  it('the shelf: class, then catalogue position, books the catalogue lost last; on a copy', () => {
    const before = ids(lib.books);
    assert.deepEqual(ids(m.shelfOrder(lib, manifest)), ['c6__bangla', 'c9__physics', 'c9__aaa-removed']);
    assert.deepEqual(ids(lib.books), before);
    assert.deepEqual(ids(m.shelfOrder(lib, null)), ['c6__bangla', 'c9__aaa-removed', 'c9__physics'],
      'without a catalogue a class keeps library order');
  });

  it('the chooser: a class, or a query over title, slug and class label, or a class by number', () => {
    const cases = [
      [9, '', ['c9__physics', 'c9__math', 'c9__physics-en']],
      [6, '', ['c6__bangla']],
      [7, '', []],
      [9, 'PHYSICS', ['c9__physics', 'c9__physics-en']],
      [6, '  physics-en ', ['c9__physics-en']],
      [9, 'শ্রেণি', ['c6__bangla', 'c9__physics', 'c9__math', 'c9__physics-en']],
      [9, 'ষষ্ঠ', ['c6__bangla']],
      [9, 'ষষ্ঠ শ্রেণি', ['c6__bangla']],
      [9, 'ষষ্ঠ শ্রেণী', ['c6__bangla']],
      [9, '৬', ['c6__bangla']],
      [9, ' 6 ', ['c6__bangla']],
      [6, '৯', ['c9__physics', 'c9__math', 'c9__physics-en']],
      [9, 'class 6', ['c6__bangla']],
      [9, '৬ শ্রেণি', ['c6__bangla']],
      [9, '7', []],
      [9, '66', []],
      [9, 'c9__math title', ['c9__math']],
      [9, 'nothing', []],
    ];
    for (const [cls, q, want] of cases) assert.deepEqual(ids(m.chooserList(manifest, cls, q)), want, `${cls} "${q}"`);
  });

  it('the chooser opens on class 9, else on the first class', () => {
    const cases = [[manifest, 9], [{ classes: [manifest.classes[0]] }, 6], [{ classes: [] }, null], [{}, null]];
    for (const [man, want] of cases) assert.equal(m.defaultClass(man), want);
  });

  it('book rows: catalogue chapters by number with their marks, else the installed ones', () => {
    const row = (r) => [r.ch.key, r.have, r.upd];
    assert.deepEqual(m.bookRows(physics, m.mBook(manifest, physics.id)).map(row),
      [['p1', true, false], ['p2', true, true], ['p3', false, false]]);
    assert.deepEqual(m.bookRows(physics, undefined).map(row),
      [['gone', true, false], ['p1', true, false], ['p2', true, false]]);
    assert.deepEqual(m.bookRows(removed, undefined).map(row), [['r1', true, false], ['r2', true, false]]);
  });
});

describe('plans and what they cost', () => {
  it('the chooser summary counts the shared files once, when they are due', () => {
    const empty = { books: [] };
    const current = { shared_hash: 'S2', books: [bangla] };
    const cases = [
      [empty, [], [], 5000, 5000],
      [empty, ['c9__math'], ['c9__math'], 5000, 5040],
      [empty, ['c9__math', 'unknown', 'c6__bangla'], ['c9__math', 'c6__bangla'], 5000, 5050],
      [current, ['c9__math', 'c9__physics'], ['c9__math', 'c9__physics'], 0, 70],
      [lib, ['c9__math'], ['c9__math'], 5000, 5040],
    ];
    for (const [l, picked, want, shared, bytes] of cases) {
      const sum = m.pickedSummary(manifest, l, new Set(picked));
      assert.deepEqual([ids(sum.books), sum.shared, sum.bytes], [want, shared, bytes], picked.join());
    }
    assert.equal(m.pickedSummary({ classes: [] }, empty, new Set()).shared, 0, 'a catalogue without shared files');
  });

  it('the update dialog plan', () => {
    const u = (bookId, key) => ({ book: { id: bookId }, ch: { key } });
    const cases = [
      [[u('b', 'b1'), u('a', 'a1'), u('b', 'b2')], false, { books: ['b', 'a'], chapters: ['b1', 'a1', 'b2'] }],
      [[u('b', 'b1')], true, { books: ['b'], chapters: ['b1'] }],
      [[], true, { books: ['c9__aaa-removed'], chapters: [] }],
      [[], false, null],
    ];
    for (const [ticked, shared, want] of cases) assert.deepEqual(m.updatePlan(ticked, shared, lib), want);
  });

  it('progress: a new record, the percentage and the titles shown', () => {
    const plan = { books: ['c9__math', 'nope'], chapters: null };
    const p = m.newProgress(plan, 'update');
    assert.deepEqual(p, { mode: 'update', books: ['c9__math', 'nope'], phase: 'prepare',
      done: 0, total: 0, files_done: 0, files_total: 0, current: '' });
    assert.notEqual(p.books, plan.books, 'the record keeps its own list');
    const cases = [[1999, 2000, 99], [2000, 2000, 100], [3000, 2000, 100], [5, 0, 0], [0, 0, 0],
      ['500', '1000', 50], [undefined, 10, 0], [1, 3, 33]];
    for (const [done, total, want] of cases) assert.equal(m.percent({ done, total }), want, `${done}/${total}`);
    assert.deepEqual(m.planTitles(manifest, ['nope', 'c9__math', 'c6__bangla']), ['c9__math title', 'c6__bangla title']);
    // A book the server no longer lists is named by its installed copy.
    const lib = { books: [{ id: 'gone', title: 'gone title' }] };
    assert.deepEqual(m.planTitles(manifest, ['gone', 'nope', 'c9__math'], lib), ['gone title', 'c9__math title']);
  });

  it('a kept plan counts only when it names books; one with an origin is an import', () => {
    const kept = { books: ['c9__math'], chapters: null };
    const cases = [
      [null, null], [{}, null], [{ pending: null }, null], [{ pending: {} }, null],
      [{ pending: { books: [] } }, null], [{ pending: { books: 'c9__math' } }, null],
      [{ pending: kept }, kept],
    ];
    for (const [info, want] of cases) assert.equal(m.pendingOf(info) || null, want, JSON.stringify(info));
    const imports = [
      [{ books: ['a'], origin: 'file:///media/usb' }, true], [{ books: ['a'], origin: 'http://10.0.0.2:8000' }, true],
      [{ books: ['a'], origin: '' }, true], [{ books: ['a'], origin: null }, false], [{ books: ['a'] }, false],
      [{ books: ['a'], origin: { href: 'x' } }, false], [null, false], [undefined, false],
    ];
    for (const [plan, want] of imports) assert.equal(m.isImportPlan(plan), want, JSON.stringify(plan));
  });
});

describe('routes', () => {
  it('names the screen and keeps its argument encoded', () => {
    const some = { books: [bangla] };
    const none = { books: [] };
    const cases = [
      ['', some, 'shelf', undefined],
      ['', none, 'download', undefined],
      ['#', none, 'download', undefined],
      ['#progress', some, 'progress', undefined],
      ['#book/', some, 'book', ''],
      ['#book/c9%20x/more/parts', some, 'book', 'c9%20x'],
      ['#nowhere/at-all', none, 'nowhere', 'at-all'],
      ['#shelf/again', none, 'shelf', 'again'],
    ];
    for (const [hash, l, name, arg] of cases) assert.deepEqual(m.parseRoute(hash, l), { name, arg }, hash);
  });
});

describe('start notices', () => {
  const lost = { kind: 'library_lost', text: 'তালিকার ফাইলটি নষ্ট <b>&' };
  const shelf = (info, lib = { books: [], busy: false }, noticesRead = false) =>
    String(shelfView({ info, lib, manifest, online: true, dismissed: false, noticesRead, reading: { opened: [] } }, null, []));

  it('keeps the notices that have a text, in order', () => {
    const other = { kind: 'x', text: 'দুই' };
    const cases = [
      [{ notices: [lost, other] }, [lost, other]],
      [{ notices: [null, { kind: 'x' }, { text: 5 }, { text: '' }, other] }, [other]],
      [{ notices: {} }, []],
      [{}, []],
      [null, []],
    ];
    for (const [info, want] of cases) assert.deepEqual(m.startNotices(info), want, JSON.stringify(info));
  });

  it('the shelf shows each one, escaped, just above the download it offers again', () => {
    const pending = { books: ['c6__bangla'], chapters: ['b1'], titles: ['বাংলা'] };
    const page = shelf({ notices: [lost], pending });
    const at = page.indexOf('<div class="err notice" role="status" data-kind="library_lost">তালিকার ফাইলটি নষ্ট &lt;b&gt;&amp;' +
      '<p class="notice-ok"><button type="button" class="btn btn-ghost">ঠিক আছে</button></p></div>');
    assert.ok(at >= 0, page);
    assert.ok(page.indexOf('আগের ডাউনলোড শেষ হয়নি') > at, 'the card comes after the notice');
    assert.ok(page.includes('তাক এখনো ফাঁকা'), 'the empty shelf is still drawn');
    for (const info of [{ notices: [], pending }, { pending }, null]) {
      assert.ok(!shelf(info).includes('notice'), JSON.stringify(info));
    }
    const withBooks = shelf({ notices: [lost] }, { books: [bangla], busy: false });
    assert.equal(withBooks.split('class="err notice"').length, 2, withBooks);
    // Once the student has pressed "ঠিক আছে" they stay away for the run.
    assert.ok(!shelf({ notices: [lost], pending }, undefined, true).includes('notice'));
  });
});

describe('a link that drops', () => {
  it('checks with growing pauses for half an hour, then stops', () => {
    assert.deepEqual([0, 1, 2, 3, 4, 5, 30, -1, 'x'].map(m.linkPause),
      [5000, 10000, 20000, 40000, 60000, 60000, 60000, 5000, 5000]);
    // Each check finds no server at once: the checks' times, relative to the failure.
    let w = m.linkWait(0);
    const at = [];
    while (w) {
      at.push(w.next);
      w = m.afterFailedCheck(w, w.next);
    }
    assert.deepEqual(at.slice(0, 6), [5000, 15000, 35000, 75000, 135000, 195000]);
    assert.ok(at.every((t) => t <= m.LINK_WAIT_MS), 'no check after the end');
    assert.ok(m.LINK_WAIT_MS - at[at.length - 1] < 60000, 'checks until the end');
    assert.equal(at.length, 32);
  });

  it('lasts as long as the application says, else half an hour', () => {
    const cases = [[{ link_wait_ms: 20000 }, 20000], [{ link_wait_ms: 0 }, m.LINK_WAIT_MS],
      [{ link_wait_ms: '20000' }, m.LINK_WAIT_MS], [{ link_wait_ms: -1 }, m.LINK_WAIT_MS], [{}, m.LINK_WAIT_MS], [null, m.LINK_WAIT_MS]];
    for (const [info, want] of cases) assert.equal(m.linkWaitMs(info), want, JSON.stringify(info));
    assert.equal(m.linkWait(1000, 20000).until, 21000);
  });

  it('keeps from a job\'s transfer events the bytes left at its first and at its fewest', () => {
    let seen;
    for (const e of [{ phase: 'prepare', done: 0, total: 0 }, { phase: 'download', done: 0, total: 900 },
      { phase: 'download', done: 400, total: 900 }, { phase: 'download', done: 100, total: 900 },
      { phase: 'download', done: 'x', total: 900 }, null]) seen = m.bytesLeft(seen, e);
    assert.deepEqual(seen, { first: 900, least: 500 });
    assert.equal(m.bytesLeft(undefined, { phase: 'prepare', done: 0, total: 0 }), undefined);
  });

  // The server's catalogue answers at every check and every file fails at once: each job
  // the waiting starts stops for the network again, having stored nothing.
  it('a job it started that gets no further is one more failed check, and the waiting gives up at its end', () => {
    const ms = 20 * 60 * 1000;
    const nothing = { first: 5000, least: 5000 };
    let w = m.linkWait(0, ms, nothing.least);
    const jobs = [];
    while (w) {
      assert.equal(w.until, ms, 'the time counts from the first failure');
      const failed = w.next + 2000;  // the job takes two seconds to fail
      jobs.push(failed);
      w = m.afterResumedJob(w, nothing, failed, ms);
    }
    assert.ok(jobs.length <= 25, `${jobs.length} jobs`);
    assert.ok(jobs[jobs.length - 1] <= ms + 2000 && jobs[jobs.length - 1] > ms - 62000, 'checks until the end, not after');
    // A job that failed before its first transfer event tells nothing, and gains nothing.
    assert.equal(m.afterResumedJob(m.linkWait(0, ms), undefined, 3000, ms).until, ms);
  });

  it('a job it started that stored bytes beyond every earlier one begins a new waiting', () => {
    const ms = 600000;
    const w = Object.assign(m.linkWait(0, ms, 5000), { tries: 3, next: 40000 });
    const cases = [
      // [what the job's events told, whether the clock starts again]
      [{ first: 5000, least: 3000 }, true],    // bytes came and stayed counted
      [{ first: 4000, least: 4000 }, false],   // fewer left from the start: counted by an earlier job
      [{ first: 9000, least: 5000 }, false],   // held bytes counted again, nothing new
      [{ first: 9000, least: 6000 }, false],
      [undefined, false],
    ];
    for (const [seen, fresh] of cases) {
      const after = m.afterResumedJob(w, seen, 42000, ms);
      assert.equal(after.until, fresh ? 42000 + ms : ms, JSON.stringify(seen));
      assert.equal(after.tries, fresh ? 0 : 4, JSON.stringify(seen));
      assert.equal(after.left, seen ? Math.min(5000, seen.least) : 5000, JSON.stringify(seen));
    }
    // Once new bytes count, the next job must get further still.
    const fresh = m.afterResumedJob(w, { first: 5000, least: 3000 }, 42000, ms);
    assert.equal(m.afterResumedJob(fresh, { first: 3500, least: 3000 }, 50000, ms).until, 42000 + ms);
  });

  it('waits only after a download or an update stopped for the network', () => {
    const cases = [
      [{ phase: 'error', kind: 'network', mode: 'download' }, true],
      [{ phase: 'error', kind: 'network', mode: 'update' }, true],
      [{ phase: 'error', kind: 'network', mode: 'import', job: {} }, false],
      [{ phase: 'error', kind: 'network', mode: 'export' }, false],
      [{ phase: 'error', kind: 'server_status', mode: 'download' }, false],
      [{ phase: 'error', kind: 'cancelled', mode: 'download' }, false],
      [{ phase: 'error', kind: 'bad_document', mode: 'download' }, false],
      [{ phase: 'done', kind: null, mode: 'download' }, false],
      [null, false],
    ];
    for (const [p, want] of cases) assert.equal(m.waitsForLink(p), want, JSON.stringify(p));
  });

  it('a reload takes back only a waiting that is whole and still under way', () => {
    const now = 1000;
    const cases = [
      [{ until: 5000, tries: 2, next: 3000 }, { until: 5000, tries: 2, next: 3000 }],
      [{ until: 5000, tries: 2.7, next: 9000 }, { until: 5000, tries: 2, next: 5000 }],
      [{ until: 1000, tries: 0, next: 900 }, null],
      [{ until: 5000, tries: '1', next: 3000 }, null],
      // What a job's events told is kept, and a waiting whose job still runs is kept past its end.
      [{ until: 5000, tries: 1, next: 3000, left: 70 }, { until: 5000, tries: 1, next: 3000, left: 70 }],
      [{ until: 900, tries: 1, next: 800, resumed: true }, { until: 900, tries: 1, next: 800, resumed: true }],
      [{ until: 900, tries: 1, next: 800, resumed: 'yes' }, null],
      [{ until: 5000, next: 3000 }, null],
      ['x', null],
      [null, null],
    ];
    for (const [kept, want] of cases) assert.deepEqual(m.keptWait(kept, now), want, JSON.stringify(kept));
  });

  it('a running transfer is still after five seconds without a byte', () => {
    const cases = [
      [{ phase: 'download' }, 0, 4999, false],
      [{ phase: 'download' }, 0, 5000, true],
      [{ phase: 'prepare' }, 0, 60000, false],
      [{ phase: 'finish' }, 0, 60000, false],
      [null, 0, 60000, false],
    ];
    for (const [p, movedAt, now, want] of cases) assert.equal(m.stalled(p, movedAt, now), want, JSON.stringify([p, now]));
  });

  it('a shelf with books and no network to reach reads calmly; other failures keep their box', () => {
    const view = (books, errorKind, loadError = null) => String(shelfView({ info: null, lib: { books, busy: false },
      manifest: null, online: false, error: 'no route', errorKind, dismissed: false, noticesRead: true,
      reading: { opened: [] } }, loadError, []));
    const calm = view([bangla], 'network');
    assert.ok(calm.includes('<div class="offline-calm" role="status"><p>ইন্টারনেট নেই — তাকের বইগুলো পড়া যাবে</p><details><summary>বিস্তারিত</summary>' +
      '<p class="tech">সার্ভারের সাথে যোগাযোগ হয়নি (no route)। ইন্টারনেট সংযোগ দেখে অ্যাপটি আবার খোলো।</p>'), calm);
    assert.ok(calm.includes('id="retry"') && !calm.includes('class="err"') && !calm.includes('class="why"'), calm);
    for (const [books, kind, loadError] of [[[bangla], 'bad_document', null], [[], 'network', null], [[bangla], 'network', 'unreadable']]) {
      const page = view(books, kind, loadError);
      assert.ok(page.includes('<div class="err">সার্ভারের সাথে যোগাযোগ হয়নি (') && !page.includes('offline-calm'), page);
    }
  });
});
