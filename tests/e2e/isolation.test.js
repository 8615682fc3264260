'use strict';
// Only the page the application opened may call its commands: a lesson page on
// the content origin has no bridge, and calls forged from it or from anywhere
// without the token (or from a foreign origin or host) are refused and run nothing.
// The token itself leaves the page's address at once and is never written to the
// application's log. A lesson is read from another origin only by the application page.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { createStack, journey, getJson, ipc, request, settle } = require('./harness');

describe('commands are reachable only from the application page', { timeout: 300000 }, () => {
  const ref = {};
  const step = journey(ref);
  let demo, web, book, key;

  const installed = async () => (await ipc(web, 'library')).body.books.map((b) => b.id);

  before(async () => {
    ref.stack = await createStack('isolation');
    demo = await ref.stack.startDemo();
    web = await ref.stack.startWeb({ server: demo.origin });
    const manifest = await getJson(`${demo.origin}/desktop/manifest.json`);
    book = manifest.classes.flatMap((c) => c.books).find((b) => b.chapters.length > 0);
    key = book.chapters[0].key;
    ref.page = await ref.stack.newPage();
  });
  after(async () => { if (ref.stack) await ref.stack.stop(); });

  it('a book downloads through the command interface with the token', step(async () => {
    const started = await ipc(web, 'start_download', { plan: { books: [book.id], chapters: null } });
    assert.deepEqual(started, { status: 200, body: null });
    const done = await settle(async () => {
      const lib = (await ipc(web, 'library')).body;
      return !lib.busy && lib.books.map((b) => b.id);
    }, [book.id], 120000);
    assert.deepEqual(done, [book.id]);
  }));

  it('a call without the right token, or from a foreign origin or host, gets 403 and runs nothing', step(async () => {
    const url = `${web.appOrigin}/_ipc/remove_book`;
    const body = JSON.stringify({ id: book.id });
    const base = { 'content-type': 'application/json' };
    const cases = [
      ['no token', { ...base }],
      ['a wrong token', { ...base, 'x-mirolanta-token': `${web.token}x` }],
      ['an empty token', { ...base, 'x-mirolanta-token': '' }],
      ['the content origin', { ...base, 'x-mirolanta-token': web.token, origin: web.contentOrigin }],
      ['a foreign origin', { ...base, 'x-mirolanta-token': web.token, origin: 'http://evil.example' }],
      ['a foreign host', { ...base, 'x-mirolanta-token': web.token, host: 'evil.example' }],
    ];
    for (const [name, headers] of cases) {
      assert.equal((await request(url, { method: 'POST', headers, body })).status, 403, name);
      assert.deepEqual(await installed(), [book.id], `${name}: the book is still there`);
    }
    assert.equal((await request(`${web.appOrigin}/_events`)).status, 403, 'events without the token');
  }));

  it('the token leaves the address before the page script runs; a reload still reaches the commands', step(async () => {
    const page = ref.page;
    const where = () => page.evaluate(() => ({ path: location.pathname, search: location.search, hash: location.hash }));
    const books = () => page.evaluate(() => window.mirolanta.invoke('library', {}).then((l) => l.books.map((b) => b.id)));

    await page.goto(web.appUrl);
    await page.locator('#net:not([hidden])').waitFor();
    assert.deepEqual(await where(), { path: '/index.html', search: '', hash: '' });
    assert.deepEqual(await books(), [book.id]);

    // Other parameters stay as written, and so does the fragment.
    await page.goto(`${web.appOrigin}/index.html?a=1&token=${web.token}&b=x%20y#shelf`);
    await page.locator('#net:not([hidden])').waitFor();
    assert.deepEqual(await where(), { path: '/index.html', search: '?a=1&b=x%20y', hash: '#shelf' });

    // The tab keeps the token: after a reload commands and events still work.
    const events = page.waitForResponse((r) => r.url().startsWith(`${web.appOrigin}/_events?`));
    await page.reload();
    assert.equal((await events).status(), 200);
    await page.locator('#net:not([hidden])').waitFor();
    assert.deepEqual(await where(), { path: '/index.html', search: '?a=1&b=x%20y', hash: '#shelf' });
    assert.deepEqual(await books(), [book.id]);
  }));

  it('a lesson page has no bridge, and its forged call is refused', step(async () => {
    const page = ref.page;
    await page.goto(web.appUrl);
    await page.locator('#net:not([hidden])').waitFor();
    assert.equal(await page.evaluate(() => typeof window.mirolanta?.invoke), 'function', 'the application page has it');

    const res = await page.goto(`${web.contentOrigin}/book/${key}/lesson/intro`);
    assert.equal(res.status(), 200);
    assert.equal(await page.evaluate(() => typeof window.mirolanta), 'undefined');

    // A no-cors request reaches the server like a form post would; the page cannot
    // read the answer, but the browser's network log shows its status.
    const refused = page.waitForResponse((r) => r.url() === `${web.appOrigin}/_ipc/remove_book`);
    await page.evaluate(({ origin, id }) => fetch(`${origin}/_ipc/remove_book`, {
      method: 'POST', mode: 'no-cors', headers: { 'content-type': 'text/plain' }, body: JSON.stringify({ id }),
    }).catch(() => {}), { origin: web.appOrigin, id: book.id });
    assert.equal((await refused).status(), 403);
    assert.deepEqual(await installed(), [book.id]);
  }));

  // A lesson loads its font from its own origin; across origins only the application
  // page may read it, and a page of any other origin is refused the answer.
  it('a lesson is read from another origin only by the application page', step(async () => {
    const page = ref.page;
    const lessonUrl = `${web.contentOrigin}/book/${key}/lesson/intro`;
    await page.goto(lessonUrl);
    assert.deepEqual(await page.evaluate(async () =>
      (await document.fonts.load('16px "Lesson Serif Bengali"', 'অ')).map((f) => f.status)), ['loaded'],
    'the lesson font loads');
    const readFrom = () => page.evaluate(async (url) => {
      try {
        const r = await fetch(url);
        return `${r.status} ${(await r.text()).includes('ml-desktop-home')}`;
      } catch (e) {
        return 'refused';
      }
    }, lessonUrl);
    await page.goto(web.appUrl);
    await page.locator('#net:not([hidden])').waitFor();
    assert.equal(await readFrom(), '200 true', 'the application page reads it');
    await page.goto(`${demo.origin}/desktop/manifest.json`);
    assert.equal(await readFrom(), 'refused', 'a page of another origin does not');
  }));

  // The page's debug lines name its address and reach the application's standard
  // error; only the address line the application printed may hold the token.
  it('no output of the application but its address line holds the token', step(async () => {
    const logFile = path.join(ref.stack.artifacts, 'web.log');
    const pageLine = `[page] [ui] ${web.appOrigin}/index.html`;
    const read = () => fs.readFileSync(logFile, 'utf8');
    assert.equal(await settle(() => read().includes(pageLine), true), true, 'the page wrote its debug lines');
    const leaks = read().split('\n').filter((line) => line.includes(web.token) && line !== `app: ${web.appUrl}`);
    assert.deepEqual(leaks, []);
  }));
});
