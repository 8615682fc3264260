'use strict';
// Reading comfort in the browser: lessons opened from the book page and from the
// shelf's card "যেখানে থেমেছিলে" come back on the card, the last three in the order
// they were opened, each linking straight to its lesson; the book page marks the
// opened chapters; a removed book takes its records along; and the header's text
// size buttons scale the page, the level kept for the next load.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { createStack, journey, settle, text, getJson, ipc, date } = require('./harness');

const isEn = (b) => b.id === 'english' || b.id.endsWith('__english') || b.id.endsWith('-en');
const hash = (page) => page.evaluate(() => location.hash);
const card = (page) => page.$$eval('#view .continue a.cont', (as) => as.map((a) => ({
  href: a.getAttribute('href'),
  title: a.querySelector('.ct b').textContent.trim(),
  line: a.querySelector('.ct small').textContent.replace(/\s+/g, ' ').trim(),
})));
const seen = (page) => page.$$eval('#view .chapters .ch', (rows) => rows.filter((r) => r.querySelector('.seen'))
  .map((r) => r.querySelector('a.open').getAttribute('href')));
const rootSize = (page) => page.evaluate(() => getComputedStyle(document.documentElement).fontSize);

describe('continue where you left off, and the text size', { timeout: 400000 }, () => {
  const ref = {};
  const step = journey(ref);
  let web, two, lib;
  const lessonUrl = (key) => `${web.contentOrigin}/book/${key}/lesson/intro`;
  const chapter = (book, i) => [...book.chapters].sort((a, b) => a.n - b.n)[i];

  // Opens the lesson behind `selector`, then takes the lesson's own way back to the shelf.
  async function read(selector, key) {
    const page = ref.page;
    await page.click(selector);
    await page.waitForURL(lessonUrl(key));
    await page.locator('#ml-desktop-home').waitFor();
    await page.click('#ml-desktop-home');
    await page.waitForURL((u) => u.origin === web.appOrigin && u.hash === '#shelf');
    await page.locator('#net:not([hidden])').waitFor();
  }
  async function readFromBook(book, ch) {
    await ref.page.click(`#view .shelf [data-id="${book.id}"]`);
    await read(`#view .chapters a[href="${lessonUrl(ch.key)}"]`, ch.key);
  }
  // The card as it should read for these (book, chapter) pairs, most recent first.
  async function expected(pairs) {
    const { opened } = (await ipc(web, 'reading')).body;
    return pairs.map(([b, c]) => {
      const r = opened.find((o) => o.book === b.id && o.chapter === c.key);
      return { href: lessonUrl(c.key), title: c.title, line: `${b.title} · ${date(r && r.at)}` };
    });
  }

  before(async () => {
    ref.stack = await createStack('reading');
    const demo = await ref.stack.startDemo();
    web = await ref.stack.startWeb({ server: demo.origin });
    const manifest = await getJson(`${demo.origin}/desktop/manifest.json`);
    const withChapters = manifest.classes.flatMap((c) => c.books)
      .filter((b) => !isEn(b) && b.chapters.length >= 2);
    const ids = withChapters.slice(0, 2).map((b) => b.id);
    assert.equal((await ipc(web, 'start_download', { plan: { books: ids, chapters: null } })).status, 200);
    const installed = await settle(async () => {
      const l = (await ipc(web, 'library')).body;
      return !l.busy && l.books.map((b) => b.id).sort().join() === [...ids].sort().join();
    }, true, 120000);
    assert.equal(installed, true, 'the two books are installed');
    lib = (await ipc(web, 'library')).body;
    two = ids.map((id) => lib.books.find((b) => b.id === id));
    ref.page = await ref.stack.newPage();
    await ref.page.goto(web.appUrl + '#shelf');
    await ref.page.locator('#net:not([hidden])').waitFor();
  });
  after(async () => { if (ref.stack) await ref.stack.stop(); });

  it('a shelf with nothing read yet has no card', step(async () => {
    assert.equal(await settle(() => ref.page.locator('#view .shelf [data-id]').count(), 2), 2);
    assert.equal(await ref.page.locator('#view .continue').count(), 0);
  }));

  it('the card lists the last three chapters opened, latest first, above the books', step(async () => {
    const [a, b] = two;
    const order = [[a, chapter(a, 0)], [b, chapter(b, 0)], [a, chapter(a, 1)]];
    for (const [book, ch] of order) await readFromBook(book, ch);
    const want = await expected([...order].reverse());
    assert.deepEqual(await settle(() => card(ref.page), want), want);
    assert.equal(await text(ref.page, '#view .continue h2'), 'যেখানে থেমেছিলে');
    assert.equal(await ref.page.$eval('#view .continue', (c) =>
      !!(c.compareDocumentPosition(document.querySelector('#view .shelf')) & Node.DOCUMENT_POSITION_FOLLOWING)), true,
    'the card comes before the books');
    await ref.stack.shot(ref.page, 'shelf-continue');
  }));

  it('a chapter opened from the card moves to the front; a fourth pushes the oldest off', step(async () => {
    const [a, b] = two;
    await read(`#view .continue a.cont[href="${lessonUrl(chapter(a, 0).key)}"]`, chapter(a, 0).key);
    let want = await expected([[a, chapter(a, 0)], [a, chapter(a, 1)], [b, chapter(b, 0)]]);
    assert.deepEqual(await settle(() => card(ref.page), want), want);
    await readFromBook(b, chapter(b, 1));
    want = await expected([[b, chapter(b, 1)], [a, chapter(a, 0)], [a, chapter(a, 1)]]);
    assert.deepEqual(await settle(() => card(ref.page), want), want);
    assert.equal((await ipc(web, 'reading')).body.opened.length, 4, 'every opened chapter is kept');
  }));

  it('the book page marks exactly the opened chapters', step(async () => {
    const page = ref.page;
    const [a] = two;
    await page.click(`#view .shelf [data-id="${a.id}"]`);
    const want = [chapter(a, 0), chapter(a, 1)].map((c) => lessonUrl(c.key));
    assert.deepEqual(await settle(() => seen(page), want), want);
    assert.equal(await text(page, '#view .chapters .seen'), 'পড়া হয়েছে');
    await ref.stack.shot(page, 'book-read');
  }));

  it('the header buttons scale the page and the level holds at the next load', step(async () => {
    const page = ref.page;
    const start = parseFloat(await rootSize(page));
    assert.equal(await text(page, '#text-larger'), 'অ+');
    assert.equal(await text(page, '#text-smaller'), 'অ−');
    await page.click('#text-larger');
    await page.click('#text-larger');
    assert.equal(await settle(async () => parseFloat(await rootSize(page)) / start, 1.25), 1.25);
    assert.deepEqual((await ipc(web, 'text_size')).body, { zoom: 1.25, window_zooms: false });
    await page.reload();
    assert.equal(await settle(async () => parseFloat(await rootSize(page)) / start, 1.25), 1.25);
    await page.click('#text-smaller');
    await page.click('#text-smaller');
    assert.equal(await settle(async () => parseFloat(await rootSize(page)) / start, 1), 1);
  }));

  it('removing a book takes its chapters off the card and its records with it', step(async () => {
    const page = ref.page;
    const [a, b] = two;
    await page.evaluate(() => { location.hash = '#shelf'; });
    await page.click(`#view .shelf [data-id="${a.id}"]`);
    await page.click('#rm');
    await page.click('#yes');
    assert.equal(await settle(() => hash(page), '#shelf'), '#shelf');
    const want = await expected([[b, chapter(b, 1)], [b, chapter(b, 0)]]);
    assert.deepEqual(await settle(() => card(page), want), want);
    assert.deepEqual((await ipc(web, 'reading')).body.opened.map((r) => r.book), [b.id, b.id]);
  }));
});
