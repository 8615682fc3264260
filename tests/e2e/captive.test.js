'use strict';
// A network that answers every address with its own login page (200, HTML), as
// hotel and school networks do, must not lock the student out of the books already
// on the computer: the shelf, the book page and the lessons work from the library
// alone, the chooser shows the catalogue failure with its text and a retry, and
// every failing call of the page ends on the screen, never as an unhandled rejection.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { createStack, startGate, journey, settle, text, ipc, getJson } = require('./harness');

const LOGIN = '<!DOCTYPE html><html><head><title>Wi-Fi login</title></head>' +
  '<body><form method="post"><input name="room"><button>Connect</button></form></body></html>';

// Passes every request through to `upstream` until `lying` is set; from then on it
// answers every request with the login page.
async function startCaptiveGate(upstream) {
  const state = { lying: false, manifestAsked: 0 };
  const login = (req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'content-length': Buffer.byteLength(LOGIN) });
    res.end(LOGIN);
  };
  const gate = await startGate(upstream, (req) => {
    if (req.url.startsWith('/desktop/manifest.json')) state.manifestAsked++;
    return state.lying ? login : null;
  });
  return Object.assign(state, gate);
}

const shelfIds = (page) => page.$$eval('#view .shelf [data-id]', (bs) => bs.map((b) => b.dataset.id));
const modalShown = (page) => page.$eval('#modal', (m) => !m.hidden && getComputedStyle(m).display !== 'none');

describe('behind a login page that answers every request with HTML', { timeout: 400000 }, () => {
  const ref = {};
  const step = journey(ref);
  let gate, web, book, failure;

  before(async () => {
    ref.stack = await createStack('captive');
    const demo = await ref.stack.startDemo();
    gate = await startCaptiveGate(demo.origin);
    web = await ref.stack.startWeb({ server: gate.origin });
    ref.page = await ref.stack.newPage();
    // Rejections nobody handled, as the page itself sees them.
    await ref.page.addInitScript(() => {
      window.__rejections = [];
      window.addEventListener('unhandledrejection', (e) => {
        window.__rejections.push(String((e.reason && e.reason.stack) || e.reason));
      });
    });
  });
  after(async () => {
    if (ref.stack) await ref.stack.stop();
    if (gate) await gate.close();
  });

  it('a book is installed while the network is honest', step(async () => {
    const manifest = await getJson(`${gate.origin}/desktop/manifest.json`);
    const all = manifest.classes.flatMap((c) => c.books);
    book = all.reduce((a, b) => (b.size < a.size ? b : a));
    assert.equal((await ipc(web, 'manifest')).body.online, true, 'a good catalogue is cached first');
    const started = await ipc(web, 'start_download', { plan: { books: [book.id], chapters: null } });
    assert.equal(started.status, 200, JSON.stringify(started.body));
    const lib = await settle(async () => {
      const l = (await ipc(web, 'library')).body;
      return { ids: l.books.map((b) => b.id), busy: l.busy };
    }, { ids: [book.id], busy: false }, 120000);
    assert.deepEqual(lib, { ids: [book.id], busy: false });
  }));

  it('behind the login page the catalogue command fails with "bad manifest: "', step(async () => {
    gate.lying = true;
    const r = await ipc(web, 'manifest');
    assert.notEqual(r.status, 200);
    assert.equal(typeof r.body, 'string');
    assert.ok(r.body.startsWith('bad manifest: '), r.body);
    failure = r.body;
  }));

  it('the shelf opens with the installed book, the offline badge and the failure', step(async () => {
    const page = ref.page;
    await page.goto(web.appUrl);
    assert.deepEqual(await settle(() => shelfIds(page), [book.id]), [book.id]);
    assert.equal(await page.evaluate(() => location.hash), '', 'the shelf is the start screen of a library with books');
    assert.equal(await text(page, '#view h1'), 'আমার তাক');
    assert.equal(await text(page, '#net'), 'অফলাইন');
    assert.deepEqual(await page.$eval('#net', (el) => [...el.classList].sort()), ['net', 'off']);
    assert.equal(await text(page, '#view .err'),
      `সার্ভারের সাথে যোগাযোগ হয়নি (${failure})। ইন্টারনেট সংযোগ দেখে অ্যাপটি আবার খোলো।`);
    assert.equal(await text(page, '#ver'), 'মিরোলান্তা ডেস্কটপ · সংস্করণ ০.১.১');
    await ref.stack.shot(page, 'captive-shelf');
  }));

  it('the book page lists the chapters and a lesson opens from the local copy', step(async () => {
    const page = ref.page;
    const lb = (await ipc(web, 'library')).body.books[0];
    await page.click(`#view .shelf [data-id="${lb.id}"]`);
    assert.equal(await settle(() => text(page, '#view h1'), lb.title), lb.title);
    const hrefs = await page.$$eval('#view .chapters a.open', (as) => as.map((a) => a.getAttribute('href')));
    const keys = [...lb.chapters].sort((x, y) => x.n - y.n).map((c) => c.key);
    assert.deepEqual(hrefs, keys.map((k) => `${web.contentOrigin}/book/${k}/lesson/intro`));
    const [res] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith(`/book/${keys[0]}/lesson/intro`)),
      page.click(`#view .chapters a[href$="/book/${keys[0]}/lesson/intro"]`),
    ]);
    assert.equal(res.status(), 200);
    await page.locator('#ml-desktop-home').click();
    await page.waitForURL((u) => u.origin === web.appOrigin && u.hash === '#shelf');
    assert.deepEqual(await settle(() => shelfIds(page), [book.id]), [book.id]);
  }));

  it('the chooser shows the offline card with the failure, and its retry asks again', step(async () => {
    const page = ref.page;
    await page.click('nav.tabs a[data-tab="download"]');
    assert.equal(await settle(() => text(page, '#view h1'), 'বই ডাউনলোড'), 'বই ডাউনলোড');
    const card = `বইয়ের তালিকা আনতে ইন্টারনেট লাগবে। (${failure})`;
    assert.equal(await text(page, '#view .err'), card);
    assert.equal(await text(page, '#retry'), 'আবার চেষ্টা করো');
    await ref.stack.shot(page, 'captive-chooser');

    // A retry that meets the login page again draws the same card afresh.
    const asked = gate.manifestAsked;
    await page.$eval('#view .err', (e) => { e.textContent = 'stale'; });
    await page.click('#retry');
    assert.equal(await settle(() => text(page, '#view .err'), card), card);
    assert.equal(gate.manifestAsked, asked + 1);
    assert.equal(await text(page, '#net'), 'অফলাইন');

    // Once the network lets the application through, the same button brings the catalogue.
    gate.lying = false;
    await page.click('#retry');
    assert.equal(await settle(() => text(page, '#view h1'), 'কোন বইগুলো অফলাইনে রাখতে চাও?'),
      'কোন বইগুলো অফলাইনে রাখতে চাও?');
    assert.equal(await text(page, '#net'), 'অনলাইন');
  }));

  it('a job that ends behind the login page, with the library unreadable, ends on its stopped card', step(async () => {
    const page = ref.page;
    const other = page.locator('#view .list input[type=checkbox]').first();
    await other.click();
    gate.lying = true;
    await page.route('**/_ipc/library', (route) => route.fulfill({ status: 500, body: 'library unreadable' }));
    try {
      await page.click('#go');
      const card = () => text(page, '#view .progress-card h1');
      assert.equal(await settle(card, 'ডাউনলোড থেমে গেছে', 60000), 'ডাউনলোড থেমে গেছে');
      assert.ok(await text(page, '#view .progress-card .sub'), 'the job\'s own reason is shown');
      assert.equal(await text(page, '#view .progress-card .err'), 'library unreadable');
    } finally {
      await page.unroute('**/_ipc/library');
    }
    await page.click('#to-shelf');
    assert.deepEqual(await settle(() => shelfIds(page), [book.id]), [book.id]);
  }));

  it('a removal that fails keeps its dialog open with the failure', step(async () => {
    const page = ref.page;
    const cases = [
      { name: 'remove_book fails', fail: { remove_book: 'disk full' } },
      { name: 'library fails after the removal', fake: ['remove_book'], fail: { library: 'library unreadable' } },
    ];
    for (const c of cases) {
      await page.evaluate((id) => { location.hash = '#book/' + encodeURIComponent(id); }, book.id);
      await page.click('#rm');
      for (const cmd of c.fake || []) {
        await page.route(`**/_ipc/${cmd}`, (route) => route.fulfill({ status: 200, contentType: 'application/json', body: 'null' }));
      }
      for (const [cmd, msg] of Object.entries(c.fail)) {
        await page.route(`**/_ipc/${cmd}`, (route) => route.fulfill({ status: 500, body: msg }));
      }
      try {
        await page.click('#yes');
        const want = Object.values(c.fail)[0];
        assert.equal(await settle(() => text(page, '#modal .err'), want), want, c.name);
        assert.equal(await modalShown(page), true, c.name);
        assert.equal(await page.evaluate(() => location.hash), `#book/${encodeURIComponent(book.id)}`, c.name);
      } finally {
        for (const cmd of [...(c.fake || []), ...Object.keys(c.fail)]) await page.unroute(`**/_ipc/${cmd}`);
      }
      await page.click('#no');
    }
    assert.deepEqual((await ipc(web, 'library')).body.books.map((b) => b.id), [book.id]);
    await page.evaluate(() => { location.hash = '#shelf'; });
    assert.deepEqual(await settle(() => shelfIds(page), [book.id]), [book.id]);
  }));

  it('no call of the page left an unhandled rejection or a script error', step(async () => {
    const page = ref.page;
    assert.deepEqual(await page.evaluate(() => window.__rejections), []);
    assert.deepEqual(page.errors, []);
    const log = fs.readFileSync(path.join(ref.stack.artifacts, 'web.log'), 'utf8');
    const bad = log.split('\n').filter((l) => /\[ui\] .* :: (rejection|error) /.test(l));
    assert.deepEqual(bad, []);
    assert.ok(/\[ui\] .* :: fail manifest bad manifest: /.test(log), 'the failed call still reaches the debug log');
  }));
});
