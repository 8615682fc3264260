'use strict';
// A link that drops and comes back: a transfer that gets no byte says so at once, a
// download stopped by a dead server turns the badge offline and goes on by itself
// (through a reload of the page) when the server answers again, the waiting can be
// ended by the student, and a computer with books but no reachable catalogue reads
// its shelf calmly with the technical text folded away. A server whose catalogue
// answers while every file fails is not asked without end: the waiting, on a short
// clock here, gives up at its end with a sentence and the retry button.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { createStack, startGate, journey, settle, text, control, ipc, getJson } = require('./harness');

const STALL = 'সংযোগ থেমে আছে — অপেক্ষা করছি…';
const WAITING = 'সংযোগ ফিরলে ডাউনলোড নিজে থেকে আবার শুরু হবে';
const NETWORK = 'ইন্টারনেট সংযোগ পাওয়া যায়নি। সংযোগ ঠিক আছে কি না দেখে আবার চেষ্টা করো।';
const GAVE_UP = 'অনেকক্ষণ চেষ্টা করেও ফাইলগুলো আনা গেল না। সংযোগ দেখে আবার চেষ্টা করো।';
const heading = (page) => text(page, '#view .progress-card h1');
const kept = (page) => page.evaluate(() => JSON.parse(sessionStorage.getItem('mirolanta.waiting') || 'null'));

describe('a link that drops and comes back', { timeout: 400000 }, () => {
  const ref = {};
  const step = journey(ref);
  let demo, web, books;

  before(async () => {
    ref.stack = await createStack('link');
    demo = await ref.stack.startDemo();
    web = await ref.stack.startWeb({ server: demo.origin });
    ref.page = await ref.stack.newPage();
    const manifest = await getJson(`${demo.origin}/desktop/manifest.json`);
    books = manifest.classes.flatMap((c) => c.books).sort((a, b) => a.size - b.size);
  });
  after(async () => { if (ref.stack) await ref.stack.stop(); });

  // Ticks `book` in the chooser (searching for its title) and starts its download. The
  // page already open is not loaded again, so it still holds what it knew of the server.
  async function download(page, book) {
    if (page.url().startsWith(web.appOrigin)) await page.evaluate(() => { location.hash = '#download'; });
    else await page.goto(web.appUrl + '#download');
    await page.fill('#q', book.title);
    await page.locator(`#view .pick input[data-id="${book.id}"]`).check();
    await page.click('#go');
  }

  it('a transfer that gets no byte for five seconds says the link is still', step(async () => {
    const page = ref.page;
    await control(demo, 'delay?ms=7000');
    await download(page, books[0]);
    assert.equal(await settle(() => text(page, '#view .progress-card .stall'), STALL, 15000), STALL);
    assert.equal(await page.$eval('#view .progress-card', (c) => c.classList.contains('stalled')), true);
    assert.equal(await heading(page), 'ডাউনলোড হচ্ছে…');
    await ref.stack.shot(page, 'link-stalled');
    await control(demo, 'delay?ms=0');
    assert.equal(await settle(() => heading(page), 'ডাউনলোড শেষ!', 60000), 'ডাউনলোড শেষ!');
  }));

  it('a download stopped by a dead server waits, through a reload, and goes on when it answers', step(async () => {
    const page = ref.page;
    await page.click('#to-shelf');
    assert.equal(await text(page, '#net'), 'অনলাইন');
    await demo.stop();
    await download(page, books[1]);
    assert.equal(await settle(() => heading(page), 'ডাউনলোড থেমে গেছে', 30000), 'ডাউনলোড থেমে গেছে');
    assert.equal(await text(page, '#view .progress-card .why'), NETWORK);
    assert.equal(await text(page, '#view .progress-card .waiting p'), WAITING);
    assert.equal(await text(page, '#stop-wait'), 'অপেক্ষা বন্ধ করো');
    assert.equal(await text(page, '#net'), 'অফলাইন');
    await ref.stack.shot(page, 'link-waiting');
    const waiting = await kept(page);
    assert.ok(waiting && waiting.until > Date.now() + 29 * 60000, JSON.stringify(waiting));

    // The reloaded page keeps the same waiting; the shelf's card of the kept plan shows it.
    await page.reload();
    assert.equal(await settle(() => text(page, '#view .pending .waiting p'), WAITING), WAITING);
    assert.equal((await kept(page)).until, waiting.until);
    await ref.stack.shot(page, 'link-waiting-shelf');

    demo = await ref.stack.startDemo({ port: demo.port });
    assert.equal(await settle(() => heading(page), 'ডাউনলোড শেষ!', 40000), 'ডাউনলোড শেষ!');
    assert.equal(await settle(() => text(page, '#net'), 'অনলাইন'), 'অনলাইন');
    assert.equal(await kept(page), null);
    const lib = (await ipc(web, 'library')).body;
    assert.deepEqual(lib.books.map((b) => b.id).sort(), [books[0].id, books[1].id].sort());
    assert.equal((await ipc(web, 'info')).body.pending, null);
  }));

  it('the student can end the waiting, and nothing starts when the server is back', step(async () => {
    const page = ref.page;
    await page.click('#to-shelf');
    await demo.stop();
    await download(page, books[2]);
    assert.equal(await settle(() => text(page, '#view .progress-card .waiting p'), WAITING, 30000), WAITING);
    await page.click('#stop-wait');
    assert.equal(await settle(async () => (await page.$$('#view .waiting')).length, 0), 0);
    assert.equal(await heading(page), 'ডাউনলোড থেমে গেছে');
    assert.equal(await kept(page), null);

    demo = await ref.stack.startDemo({ port: demo.port });
    // Longer than the first pause: a waiting still under way would have started the job.
    await new Promise((r) => setTimeout(r, 6500));
    assert.equal(await heading(page), 'ডাউনলোড থেমে গেছে');
    assert.equal((await ipc(web, 'library')).body.books.length, 2);
  }));

  it('books but no catalogue to reach: one calm line, the details folded beneath it', step(async () => {
    const page = ref.page;
    const dataDir = (await ipc(web, 'info')).body.data_dir;
    await web.stop();
    await demo.stop();
    fs.rmSync(path.join(dataDir, 'manifest.json'), { force: true });
    web = await ref.stack.startWeb({ server: demo.origin });

    await page.goto(web.appUrl + '#shelf');
    const calm = 'ইন্টারনেট নেই — তাকের বইগুলো পড়া যাবে';
    assert.equal(await settle(() => text(page, '#view .offline-calm > p'), calm), calm);
    assert.equal(await text(page, '#net'), 'অফলাইন');
    assert.equal(await text(page, '#view .offline-calm summary'), 'বিস্তারিত');
    assert.equal(await page.$eval('#view .offline-calm details', (d) => d.open), false);
    assert.equal((await page.$$('#view .err, #view .why')).length, 0, 'no red box, no alarm');
    assert.equal((await page.$$('#view .shelf [data-id]')).length, 2);
    await ref.stack.shot(page, 'offline-calm');
    await page.click('#view .offline-calm summary');
    assert.match(await text(page, '#view .offline-calm .tech'), /^সার্ভারের সাথে যোগাযোগ হয়নি \(.+\)। ইন্টারনেট সংযোগ দেখে অ্যাপটি আবার খোলো।$/);
    assert.equal(await text(page, '#view .offline-calm #retry'), 'আবার চেষ্টা করো');
    await ref.stack.shot(page, 'offline-calm-details');
  }));
});

describe('a server whose catalogue answers while every file fails', { timeout: 300000 }, () => {
  const ref = {};
  const step = journey(ref);
  const WAIT_S = 20;
  let demo, gate, web;
  // Every request through the gate, by what it asked for; each file's connection is cut.
  const asked = { catalogue: 0, documents: 0, files: 0 };
  const intercept = (req) => {
    if (req.url.startsWith('/desktop/manifest.json')) asked.catalogue += 1;
    else if (req.url.startsWith('/desktop/')) asked.documents += 1;
    else {
      asked.files += 1;
      return 'drop';
    }
    return null;
  };

  before(async () => {
    ref.stack = await createStack('link-files-fail');
    demo = await ref.stack.startDemo();
    gate = await startGate(demo.origin, intercept);
    web = await ref.stack.startWeb({ server: gate.origin, env: { MIROLANTA_LINK_WAIT_SECONDS: String(WAIT_S) } });
    ref.page = await ref.stack.newPage();
  });
  after(async () => {
    if (gate) await gate.close();
    if (ref.stack) await ref.stack.stop();
  });

  it('the waiting goes on through the jobs it starts, gives up at its end, and asks nothing more', step(async () => {
    const page = ref.page;
    const manifest = await getJson(`${demo.origin}/desktop/manifest.json`);
    const book = manifest.classes.flatMap((c) => c.books).sort((a, b) => a.size - b.size)[0];
    await page.goto(web.appUrl + '#download');
    await page.fill('#q', book.title);
    await page.locator(`#view .pick input[data-id="${book.id}"]`).check();
    await page.click('#go');
    assert.equal(await settle(() => text(page, '#view .progress-card .waiting p'), WAITING, 30000), WAITING);
    const first = await kept(page);
    const failedAt = Date.now();
    assert.ok(first && Math.abs(first.until - (failedAt + WAIT_S * 1000)) < 3000, JSON.stringify(first));

    // Each check finds the catalogue and starts the job again, which fails as the first did.
    assert.equal(await settle(() => asked.catalogue >= 2, true, 15000), true, 'the waiting started a job');
    assert.equal(await settle(() => heading(page), 'ডাউনলোড থেমে গেছে', 15000), 'ডাউনলোড থেমে গেছে');
    const during = await settle(async () => (await kept(page) || {}).until, first.until, 15000);
    assert.equal(during, first.until, 'a job of the waiting keeps its clock');

    assert.equal(await settle(() => text(page, '#view .progress-card .waiting p'), GAVE_UP, WAIT_S * 1000 + 30000), GAVE_UP);
    const gaveUpAt = Date.now();
    assert.ok(gaveUpAt - failedAt < (WAIT_S + 15) * 1000, `gave up ${gaveUpAt - failedAt} ms after the first failure`);
    assert.equal(await text(page, '#view .progress-card .why'), NETWORK);
    assert.equal(await text(page, '#again'), 'আবার চেষ্টা করো');
    assert.equal(await page.$('#stop-wait'), null);
    assert.equal(await kept(page), null);
    await ref.stack.shot(page, 'link-gave-up');

    // Longer than any pause of the waiting: nothing is asked for any more.
    const then = { ...asked };
    await new Promise((r) => setTimeout(r, 12000));
    assert.deepEqual(asked, then);
    assert.ok(then.catalogue <= 8, JSON.stringify(then));

    // The shelf's card of the kept plan says it too, beside its own retry.
    await page.click('#to-shelf');
    assert.equal(await settle(() => text(page, '#view .pending .waiting p'), GAVE_UP), GAVE_UP);
    assert.equal(await text(page, '#resume'), 'বাকিটা ডাউনলোড করো');
    assert.deepEqual(page.errors, []);

    // The retry is the student's: its failure begins a waiting of the full length again.
    await page.click('#resume');
    assert.equal(await settle(() => text(page, '#view .progress-card .waiting p'), WAITING, 30000), WAITING);
    assert.ok((await kept(page)).until > Date.now() + (WAIT_S - 5) * 1000);
    await page.click('#stop-wait');
  }));
});
