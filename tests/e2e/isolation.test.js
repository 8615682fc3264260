'use strict';
// Only the page the application opened may call its commands: a lesson page on
// the content origin has no bridge, and calls forged from it or from anywhere
// without the token (or from a foreign origin or host) are refused and run nothing.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { createStack, journey, getJson, ipc, request, settle } = require('./harness');

describe('commands are reachable only from the application page', { timeout: 300000 }, () => {
  const ref = {};
  const step = journey(ref);
  let web, book, key;

  const installed = async () => (await ipc(web, 'library')).body.books.map((b) => b.id);

  before(async () => {
    ref.stack = await createStack('isolation');
    const demo = await ref.stack.startDemo();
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
});
