'use strict';
// First start: the page opens on the chooser, shows the network state and the
// version, routes by the hash, and formats numbers and dates the Bengali way.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { createStack, journey, settle, text } = require('./harness');

const tabState = (page) => page.evaluate(() =>
  [...document.querySelectorAll('nav.tabs a[data-tab]')].map((a) =>
    `${a.dataset.tab}:${a.getAttribute('aria-current') || '-'}`));

describe('start with an empty library', { timeout: 180000 }, () => {
  const ref = {};
  const step = journey(ref);
  let web;

  before(async () => {
    ref.stack = await createStack('start');
    const demo = await ref.stack.startDemo();
    web = await ref.stack.startWeb({ server: demo.origin });
    ref.page = await ref.stack.newPage();
  });
  after(async () => { if (ref.stack) await ref.stack.stop(); });

  it('opens on the chooser with the online badge and the version line', step(async () => {
    const page = ref.page;
    await page.goto(web.appUrl);
    assert.equal(await settle(() => text(page, '#net'), 'অনলাইন'), 'অনলাইন');
    assert.deepEqual(await page.$eval('#net', (el) => [...el.classList].sort()), ['net', 'on']);
    assert.equal(await text(page, '#ver'), 'মিরোলান্তা ডেস্কটপ · সংস্করণ ০.১.১');
    assert.equal(await settle(() => text(page, '#view h1'), 'কোন বইগুলো অফলাইনে রাখতে চাও?'),
      'কোন বইগুলো অফলাইনে রাখতে চাও?');
    assert.deepEqual(await tabState(page), ['shelf:-', 'download:page']);
    await ref.stack.shot(page, 'start');
  }));

  it('tabs route and mark the current tab', step(async () => {
    const page = ref.page;
    await page.click('nav.tabs a[data-tab="shelf"]');
    assert.equal(await settle(() => text(page, '#view h1'), 'আমার তাক'), 'আমার তাক');
    assert.equal(await page.evaluate(() => location.hash), '#shelf');
    assert.deepEqual(await tabState(page), ['shelf:page', 'download:-']);
    assert.equal(await text(page, '#view .empty h2, #view .empty h3, #view .empty strong'), 'তাক এখনো ফাঁকা');
    assert.equal(await page.$eval('#view a[href="#download"]', (a) => a.textContent.trim()), 'বই বেছে নাও');

    await page.click('nav.tabs a[data-tab="download"]');
    assert.equal(await settle(() => text(page, '#view h1'), 'কোন বইগুলো অফলাইনে রাখতে চাও?'),
      'কোন বইগুলো অফলাইনে রাখতে চাও?');
    assert.deepEqual(await tabState(page), ['shelf:-', 'download:page']);
  }));

  it('an unknown route shows the shelf with no tab marked', step(async () => {
    const page = ref.page;
    await page.evaluate(() => { location.hash = '#nowhere/at-all'; });
    assert.equal(await settle(() => text(page, '#view h1'), 'আমার তাক'), 'আমার তাক');
    assert.deepEqual(await tabState(page), ['shelf:-', 'download:-']);
  }));

  it('a book that is not installed sends the student back to the shelf', step(async () => {
    const page = ref.page;
    for (const hash of ['#book/', '#book/class-9__not-here']) {
      await page.evaluate(() => { location.hash = '#download'; });
      await page.evaluate((h) => { location.hash = h; }, hash);
      assert.equal(await settle(() => page.evaluate(() => location.hash), '#shelf'), '#shelf', hash);
    }
  }));

  it('formats numbers, sizes and dates with Bengali digits', step(async () => {
    const cases = [
      ['bn', 12.5, '১২.৫'],
      ['bn', '0.1.1', '০.১.১'],
      ['bn', 'v-2024', 'v-২০২৪'],
      ['size', 0, '১ KB'],
      ['size', 999, '১ KB'],
      ['size', 1500, '২ KB'],
      ['size', 1000000, '১.০ MB'],
      ['size', 999999999, '১০০০.০ MB'],
      ['size', 1000000000, '১.০০ GB'],
      ['size', 2345678901, '২.৩৫ GB'],
      ['date', '2025-01-05T10:00:00', '৫ জানুয়ারি ২০২৫'],
      ['date', '2024-12-31T22:00:00', '৩১ ডিসেম্বর ২০২৪'],
      ['date', '', ''],
      ['date', null, ''],
      ['esc', '<b title="x">Tom & Jerry\'s</b>', '&lt;b title=&quot;x&quot;&gt;Tom &amp; Jerry\'s&lt;/b&gt;'],
      ['esc', undefined, ''],
      ['isEn', { id: 'english' }, true],
      ['isEn', { id: 'class-9__english' }, true],
      ['isEn', { id: 'class-9__physics-en' }, true],
      ['isEn', { id: 'class-9__english-grammar' }, false],
    ];
    const got = await ref.page.evaluate((cs) => cs.map(([fn, arg]) => {
      try { return (0, eval)(fn)(arg); } catch (e) { return `threw ${e.message}`; }
    }), cases);
    cases.forEach(([fn, arg, want], i) => assert.deepEqual(got[i], want, `${fn}(${JSON.stringify(arg)})`));
  }));
});

describe('start with the content server unreachable', { timeout: 120000 }, () => {
  const ref = {};
  const step = journey(ref);
  let web;

  before(async () => {
    ref.stack = await createStack('start-offline');
    const demo = await ref.stack.startDemo();
    await demo.stop();
    web = await ref.stack.startWeb({ server: demo.origin });
    ref.page = await ref.stack.newPage();
  });
  after(async () => { if (ref.stack) await ref.stack.stop(); });

  it('shows the offline badge and asks for the internet to list books', step(async () => {
    const page = ref.page;
    await page.goto(web.appUrl);
    assert.equal(await settle(() => text(page, '#net'), 'অফলাইন'), 'অফলাইন');
    assert.deepEqual(await page.$eval('#net', (el) => [...el.classList].sort()), ['net', 'off']);
    assert.equal(await settle(() => text(page, '#view h1'), 'বই ডাউনলোড'), 'বই ডাউনলোড');
    const err = await text(page, '#view .err');
    assert.ok(err && err.startsWith('বইয়ের তালিকা আনতে ইন্টারনেট লাগবে।'), `error box: ${err}`);
    assert.equal(await text(page, '#retry'), 'আবার চেষ্টা করো');
    assert.equal(await text(page, '#ver'), 'মিরোলান্তা ডেস্কটপ · সংস্করণ ০.১.১');
    await ref.stack.shot(page, 'start-offline');
  }));
});
