'use strict';
// Every kind of failure a student can meet says, in one plain sentence, what happened
// and what to do, with the failure's own text beneath it. A gate between the
// application and the demo server breaks one kind of request at a time; each case
// starts a download from the chooser and reads the stopped card.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { createStack, startGate, faultIntercept, SENTENCE, journey, settle, text } = require('./harness');

// The fault in force (`faultIntercept`).
let fault = null;
const intercept = faultIntercept(() => fault);

const isDocument = (url) => url.startsWith('/desktop/');
const heading = (page) => text(page, '#view .progress-card h1');

describe('messages a child understands', { timeout: 400000 }, () => {
  const ref = {};
  const step = journey(ref);
  let gate, web, data;

  before(async () => {
    ref.stack = await createStack('messages');
    const demo = await ref.stack.startDemo();
    gate = await startGate(demo.origin, intercept);
    web = await ref.stack.startWeb({ server: gate.origin });
    data = path.join(ref.stack.dataHome, 'org.mirolanta.desktop');
    ref.page = await ref.stack.newPage();
  });
  after(async () => {
    if (ref.stack) await ref.stack.stop();
    if (gate) await gate.close();
  });

  const cases = [
    { name: 'no connection', fault: { match: (u) => u.startsWith('/desktop/books/'), how: 'drop' },
      sentence: SENTENCE.network, shot: 'message-network' },
    { name: 'server error', fault: { match: (u) => u.startsWith('/desktop/shared.json'), how: 503 },
      sentence: SENTENCE.server, tech: '/desktop/shared.json: 503 Service Unavailable' },
    { name: 'file not on the server', fault: { match: (u) => !isDocument(u), how: 404 },
      sentence: SENTENCE.missing, tech: 'ডাউনলোড হয়নি: ', names: true },
    { name: 'damaged file', fault: { match: (u) => !isDocument(u), how: 'corrupt' },
      sentence: SENTENCE.damaged, tech: 'hash mismatch', shot: 'message-damaged' },
    // A file where the books' folder belongs: nothing can be written below it.
    { name: 'cannot write', before: () => {
      fs.rmSync(path.join(data, 'site', 'book'), { recursive: true, force: true });
      fs.writeFileSync(path.join(data, 'site', 'book'), 'not a folder');
    }, after: () => fs.rmSync(path.join(data, 'site', 'book'), { force: true }),
      sentence: SENTENCE.storage },
  ];

  for (const c of cases) {
    it(`${c.name}: the sentence above the failure's own text`, step(async () => {
      const page = ref.page;
      fault = null;
      await page.goto(web.appUrl + '#download');
      const pick = page.locator('#view .list .pick').filter({ has: page.locator('input[type=checkbox]') }).first();
      const title = (await pick.locator('.t b').textContent()).replace(/\s*English$/, '').trim();
      await pick.locator('input[type=checkbox]').check();
      fault = c.fault || null;
      if (c.before) c.before();
      try {
        await page.click('#go');
        assert.equal(await settle(() => heading(page), 'ডাউনলোড থেমে গেছে', 120000), 'ডাউনলোড থেমে গেছে');
        // Something the server does not have is named by the book's title.
        assert.equal(await text(page, '#view .progress-card .why'), c.names ? `${c.sentence} (${title})` : c.sentence);
        const tech = await text(page, '#view .progress-card .why + .sub.tech');
        assert.ok(tech, 'the failure\'s own text stays beneath the sentence');
        if (c.tech) assert.ok(tech.includes(c.tech), tech);
        if (c.shot) await ref.stack.shot(page, c.shot);
      } finally {
        fault = null;
        if (c.after) c.after();
      }
      await page.click('#to-shelf');
    }));
  }

  it('offline with a saved catalogue, the download button says why it waits and a retry shows its time', step(async () => {
    const page = ref.page;
    fault = { match: (u) => u.startsWith('/desktop/manifest.json'), how: 'drop' };
    await page.goto(web.appUrl + '#download');
    assert.equal(await settle(() => text(page, '#net'), 'অফলাইন'), 'অফলাইন');
    await page.locator('#view .list .pick input[type=checkbox]').first().check();
    assert.equal(await text(page, '#go'), 'ইন্টারনেট সংযোগ নেই');
    assert.equal(await page.$eval('#go', (b) => b.disabled), true);
    assert.equal(await text(page, '#view .offline-note .why'), SENTENCE.network);
    const first = await text(page, '#view .tried');
    assert.match(first, /^শেষ চেষ্টা: [০-৯]{2}:[০-৯]{2}:[০-৯]{2}$/);

    // A retry that fails again changes the time it shows.
    await new Promise((r) => setTimeout(r, 1100));
    await page.click('#retry');
    assert.equal(await settle(async () => (await text(page, '#view .tried')) !== first, true), true,
      'the time of the last try changes');
    assert.equal(await text(page, '#go'), 'ইন্টারনেট সংযোগ নেই');
    fault = null;
  }));
});
