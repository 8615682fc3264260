'use strict';
// The class server: the teacher turns it on from the shelf, which shows its address with
// a QR code and the number of phones reading; a phone (a small touch screen) reads the
// book list, a book's chapters and a lesson with its picture, font and audio (by byte
// ranges); nothing but the site and the phone pages is answered, and no page of another
// origin reads them; a book being downloaded is offered only once it
// is recorded, a removed one no longer; "চালু রাখো" brings it back after a restart, and
// the stop button ends it. The class server is bound to loopback only.

process.env.MIROLANTA_CLASS_ADDRESS = '127.0.0.1';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { createStack, startGate, journey, settle, request, ipc, getJson, bn } = require('./harness');

const DOCS = path.join(__dirname, '..', '..', 'docs');
const isEn = (b) => b.id === 'english' || b.id.endsWith('__english') || b.id.endsWith('-en');
const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true, locale: 'bn-BD' };

describe('lessons read on the phones of a class', { timeout: 400000 }, () => {
  const ref = {};
  const step = journey(ref);
  let demo, gate, web, first, second, classUrl, phone;
  let held = null;  // the requests of the second book's last chapter, held while set
  const release = [];

  before(async () => {
    ref.stack = await createStack('class');
    demo = await ref.stack.startDemo();
    const manifest = await getJson(`${demo.origin}/desktop/manifest.json`);
    const books = manifest.classes.flatMap((c) => c.books).filter((b) => !isEn(b) && b.chapters.length >= 2);
    [first, second] = books;
    gate = await startGate(demo.origin, (req) => {
      if (!held || !req.url.includes(held)) return undefined;
      return (r, res) => release.push(() => {
        http.get(demo.origin + r.url, (up) => { res.writeHead(up.statusCode, up.headers); up.pipe(res); })
          .on('error', () => res.destroy());
      });
    });
    web = await ref.stack.startWeb({ server: gate.origin });
    assert.equal((await ipc(web, 'start_download', { plan: { books: [first.id], chapters: null } })).status, 200);
    assert.equal(await settle(async () => {
      const l = (await ipc(web, 'library')).body;
      return !l.busy && l.books.length === 1;
    }, true, 120000), true, 'the first book is installed');
    ref.page = await ref.stack.newPage();
    await ref.page.goto(web.appUrl + '#shelf');
    await ref.page.locator('#view .shelf [data-id]').first().waitFor();
  });
  after(async () => {
    held = null;
    release.splice(0).forEach((go) => go());
    if (ref.stack) await ref.stack.stop();
    if (gate) await gate.close();
  });

  it('nothing is served before the teacher turns it on', step(async () => {
    const status = (await ipc(web, 'class_status')).body;
    assert.deepEqual(status, { on: false, port: null, urls: [], phones: 0, keep: false });
    assert.equal(await ref.page.locator('#class-start').innerText(), 'ক্লাসের ফোনে পড়াও');
  }));

  it('the shelf turns it on and shows the address with its QR code', step(async () => {
    const page = ref.page;
    await page.click('#class-start');
    const caption = page.locator('.class-on figcaption');
    await caption.waitFor();
    classUrl = (await caption.innerText()).trim();
    assert.match(classUrl, /^http:\/\/127\.0\.0\.1:\d+$/);
    await page.locator('.class-on .class-url svg').waitFor();
    assert.equal(await page.locator('.class-on .class-url svg').count(), 1, 'one QR code for the one address');
    assert.equal(await page.locator('#class-phones').innerText(), '০টি ফোন পড়ছে');
    fs.mkdirSync(DOCS, { recursive: true });
    await page.evaluate(() => document.fonts && document.fonts.ready);
    await page.locator('#class-panel').screenshot({ path: path.join(DOCS, 'class-shelf.png') });
  }));

  it('a phone reads the book list, a chapter and a lesson with its picture and audio', step(async () => {
    const context = await ref.stack.browser.newContext(PHONE);
    phone = await context.newPage();
    phone.setDefaultTimeout(20000);
    await phone.goto(classUrl + '/');
    assert.equal(await phone.locator('h1').innerText(), 'ক্লাসের বই');
    const cards = phone.locator('a.book');
    assert.equal(await cards.count(), 1);
    assert.equal((await cards.first().locator('b').innerText()).trim(), first.title);
    assert.equal((await cards.first().locator('small').innerText()).trim(), `${bn(first.chapters.length)}টি অধ্যায়`);
    const cover = await phone.$eval('a.book .cover', (el) => getComputedStyle(el).backgroundImage);
    const coverUrl = /url\("(.*)"\)/.exec(cover)[1];
    assert.equal((await request(coverUrl)).status, 200, 'the cover is served');
    await phone.evaluate(() => document.fonts && document.fonts.ready);
    await phone.screenshot({ path: path.join(DOCS, 'class-phone.png') });

    await cards.first().tap();
    await phone.waitForURL(`${classUrl}/_class/book/${encodeURIComponent(first.id)}`);
    const rows = phone.locator('.chapters a');
    assert.equal(await rows.count(), first.chapters.length);
    for (const box of await rows.evaluateAll((as) => as.map((a) => a.getBoundingClientRect().height)))
      assert.ok(box >= 48, `a chapter's touch target is ${box}px high`);
    const ch = [...first.chapters].sort((a, b) => a.n - b.n)[0];
    await phone.locator(`.chapters a[href="/book/${ch.key}/lesson/intro"]`).tap();
    await phone.waitForURL(`${classUrl}/book/${ch.key}/lesson/intro`);
    const img = phone.locator('figure img');
    await img.waitFor();
    assert.equal(await settle(() => img.evaluate((i) => i.complete && i.naturalWidth > 0), true), true, 'the picture shows');
    const audio = await phone.$eval('audio', (a) => a.src);
    assert.equal((await request(audio, { method: 'HEAD' })).status, 200);
    assert.equal(await phone.evaluate(() => new Promise((resolve) => {
      const a = document.querySelector('audio');
      a.preload = 'auto';
      a.addEventListener('loadedmetadata', () => resolve(a.duration > 0), { once: true });
      a.addEventListener('error', () => resolve(false), { once: true });
      a.load();
    })), true, 'the audio plays');
    assert.deepEqual(await phone.evaluate(async () =>
      (await document.fonts.load('16px "Lesson Serif Bengali"', 'অ')).map((f) => f.status)), ['loaded'],
    'the lesson font loads');
    const ranged = await phone.evaluate(async (src) => {
      const r = await fetch(src, { headers: { Range: 'bytes=0-9' } });
      return [r.status, r.headers.get('content-range'), r.headers.get('accept-ranges'), (await r.arrayBuffer()).byteLength];
    }, audio);
    assert.equal(ranged[0], 206, 'the audio is answered by byte ranges');
    assert.match(ranged[1], /^bytes 0-9\/\d+$/);
    assert.deepEqual(ranged.slice(2), ['bytes', 10]);
    // The lesson's own way back leads to the phone's book list, not the application.
    assert.equal(await phone.locator('#ml-desktop-home').getAttribute('href'), '/');
    assert.equal(await settle(async () => (await ipc(web, 'class_status')).body.phones, 1), 1, 'one phone reading');
  }));

  it('only the site and the phone pages are answered', step(async () => {
    for (const p of ['/_ipc/library', '/app.js', '/fonts/bengali.woff2', '/state.json', '/settings.json',
      `/${web.token}/book/x`, '/book/x/../../state.json', '/book/%2e%2e/state.json', '/_log'])
      assert.equal((await request(classUrl + p)).status, 404, p);
    assert.equal((await request(`${classUrl}/index.html?token=${web.token}`)).text.includes('ক্লাসের বই'), true,
      'the phone page, never the application');
    assert.equal((await request(classUrl + '/', { method: 'POST', body: '{}' })).status, 405);
    // A page of another origin in a student's browser cannot read the book list or a lesson.
    const page = await ref.stack.newPage();
    await page.goto(`${demo.origin}/desktop/manifest.json`);
    const lesson = `${classUrl}/book/${[...first.chapters].sort((a, b) => a.n - b.n)[0].key}/lesson/intro`;
    for (const url of [`${classUrl}/`, lesson]) {
      assert.equal(await page.evaluate((u) => fetch(u).then((r) => `read ${r.status}`, () => 'refused'), url), 'refused', url);
    }
    await page.close();
    assert.equal((await request(`${classUrl}/_ipc/library`, { method: 'POST', body: '{}',
      headers: { 'content-type': 'application/json', 'x-mirolanta-token': web.token } })).status, 405);
  }));

  it('a book being downloaded is offered once it is recorded, a removed one no longer', step(async () => {
    const chapters = [...second.chapters].sort((a, b) => a.n - b.n);
    const early = chapters[0];
    held = `/book/${chapters[chapters.length - 1].key}/`;
    assert.equal((await ipc(web, 'start_download', { plan: { books: [second.id], chapters: null } })).status, 200);
    const site = path.join(ref.stack.dataHome, 'org.mirolanta.desktop', 'site');
    const onDisk = path.join(site, 'book', early.key, 'lesson', 'intro.html');
    assert.equal(await settle(() => release.length > 0, true, 60000), true, 'the last chapter is held');
    // A job's files wait, verified, among the parts until its commit puts them in place together.
    assert.equal(fs.existsSync(onDisk), false, 'nothing of the book is in the site before its commit');
    for (const p of [`/book/${early.key}/lesson/intro`, `/_class/book/${second.id}`])
      assert.equal((await request(classUrl + p)).status, 404, `${p} while the book is half-installed`);
    assert.equal((await request(classUrl + '/')).text.includes(second.title), false);
    held = null;
    release.splice(0).forEach((go) => go());
    assert.equal(await settle(async () => (await request(`${classUrl}/book/${early.key}/lesson/intro`)).status, 200, 60000), 200);
    assert.equal((await request(classUrl + '/')).text.includes(second.title), true);
    assert.equal((await ipc(web, 'remove_book', { id: second.id })).status, 200);
    assert.equal(await settle(async () => (await request(`${classUrl}/_class/book/${second.id}`)).status, 404), 404);
  }));

  it('"চালু রাখো" keeps it on after a restart; the stop button ends it', step(async () => {
    let page = ref.page;
    await page.goto(web.appUrl + '#shelf');
    await page.locator('.class-on').waitFor();
    await page.check('#class-keep');
    assert.equal(await settle(async () => (await ipc(web, 'class_status')).body.keep, true), true);
    await web.stop();
    web = await ref.stack.startWeb({ server: gate.origin });
    const status = (await ipc(web, 'class_status')).body;
    assert.equal(status.on, true, 'on again after the restart');
    classUrl = status.urls[0];
    assert.equal((await request(classUrl + '/')).status, 200);
    await page.goto(web.appUrl + '#shelf');
    await page.locator('#class-stop').click();
    await page.locator('#class-start').waitFor();
    await assert.rejects(request(classUrl + '/'), 'nothing listens once it is stopped');
    assert.deepEqual((await ipc(web, 'class_status')).body, { on: false, port: null, urls: [], phones: 0, keep: false });
    await web.stop();
    web = await ref.stack.startWeb({ server: gate.origin });
    assert.equal((await ipc(web, 'class_status')).body.on, false, 'off after a restart once stopped');
  }));
});
