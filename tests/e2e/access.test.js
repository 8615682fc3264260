'use strict';
// Every student: a keyboard-only journey through the application, the WCAG 2.1 A and
// AA rules of axe-core on every screen and state on the way (the chooser without a
// catalogue, empty, searching, picked, offline; the progress screen running, stopped
// by each kind of failure and finished; the shelf with its cards; the book page and
// its dialogs; both sharing screens; a lesson's way back), what the live regions say,
// where the focus goes, and the screens at the largest text size asked for (200 %).

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { createStack, startGate, faultIntercept, SENTENCE, journey, settle, text, control, getJson, ipc } = require('./harness');

const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];

// The gate's fault in force (`faultIntercept`).
let fault = null;
const intercept = faultIntercept(() => fault);
const isDocument = (url) => url.startsWith('/desktop/');
const manifestDropped = { match: (u) => u.startsWith('/desktop/manifest.json'), how: 'drop' };

// The axe-core violations of the page (or of the part `include` names), one line each.
async function violations(page, include) {
  if (!await page.evaluate(() => typeof window.axe === 'object')) await page.evaluate(AXE);
  await page.evaluate(() => document.fonts && document.fonts.ready);
  return page.evaluate(async ({ include, tags }) => {
    const r = await window.axe.run(include ? { include: [include] } : document,
      { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] });
    return r.violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')} — ${n.failureSummary}`));
  }, { include, tags: TAGS });
}

async function audit(page, name, include) {
  assert.deepEqual(await violations(page, include), [], `${name}: WCAG 2.1 A/AA violations`);
}

// What the live regions hold once their text has gone in.
const polite = (page) => text(page, '#live-polite');
const alerted = (page) => text(page, '#live-alert');
async function said(read, test, ms = 10000) {
  const got = await settle(async () => test(await read() || ''), true, ms);
  return got === true;
}

// The focused element: its tag, id and trimmed text.
const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return a ? { tag: a.tagName.toLowerCase(), id: a.id, text: a.textContent.replace(/\s+/g, ' ').trim() } : null;
});

// Presses Tab until the focus is on an element matching `selector`.
async function tabTo(page, selector, { max = 80, back = false } = {}) {
  for (let i = 0; i < max; i++) {
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    if (await page.evaluate((sel) => !!document.activeElement && document.activeElement.matches(sel), selector)) return;
  }
  throw new Error(`Tab never reached ${selector}; the focus is on ${JSON.stringify(await focused(page))}`);
}

// The contrast of an element's text with its own opaque background (WCAG's formula).
const contrastOf = (page, selector) => page.$eval(selector, (el) => {
  const rgb = (c) => c.match(/[\d.]+/g).slice(0, 3).map(Number);
  const lum = ([r, g, b]) => {
    const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const cs = getComputedStyle(el);
  const [a, b] = [lum(rgb(cs.color)), lum(rgb(cs.backgroundColor))].sort((x, y) => y - x);
  return (a + 0.05) / (b + 0.05);
});

const heading = (page) => text(page, '#view h1');
// Whether the focus is on the screen's heading, and that heading reads `expected`.
const onHeading = (page, expected) => settle(() => focused(page).then((f) => f && f.tag === 'h1' && f.text === expected), true);

// A fresh load of the shell page, even when only its hash would differ.
async function load(page, url) {
  await page.goto('about:blank');
  await page.goto(url);
  await page.locator('#net:not([hidden])').waitFor();
}
const cardHeading = (page) => text(page, '#view .progress-card h1');

describe('every student: screen reader, keyboard, low vision', { timeout: 400000 }, () => {
  const ref = {};
  const step = journey(ref);
  let demo, gate, web, data, manifest, two;

  before(async () => {
    ref.stack = await createStack('access');
    demo = await ref.stack.startDemo();
    gate = await startGate(demo.origin, intercept);
    web = await ref.stack.startWeb({ server: gate.origin });
    data = path.join(ref.stack.dataHome, 'org.mirolanta.desktop');
    manifest = await getJson(`${demo.origin}/desktop/manifest.json`);
    ref.page = await ref.stack.newPage();
  });
  after(async () => {
    if (ref.stack) await ref.stack.stop();
    if (gate) await gate.close();
  });

  it('the chooser without a catalogue says why, through the alert region too', step(async () => {
    const page = ref.page;
    fault = manifestDropped;
    await load(page, web.appUrl + '#download');
    await page.waitForSelector('#view #retry');
    assert.ok(await said(() => alerted(page), (t) => t.includes(SENTENCE.network) &&
      t.includes('বইয়ের তালিকা আনতে ইন্টারনেট লাগবে।')), `alert region: ${await alerted(page)}`);
    await audit(page, 'chooser without a catalogue');
    fault = null;
  }));

  it('keyboard: a class is chosen and a search made, with the focus kept on what was pressed', step(async () => {
    const page = ref.page;
    // The retry, pressed from the keyboard, draws the chooser and puts the focus on its heading.
    await page.focus('#retry');
    await page.keyboard.press('Enter');
    assert.equal(await settle(() => heading(page), 'কোন বইগুলো অফলাইনে রাখতে চাও?'), 'কোন বইগুলো অফলাইনে রাখতে চাও?');
    assert.equal(await onHeading(page, 'কোন বইগুলো অফলাইনে রাখতে চাও?'), true, 'the focus is on the heading');
    await audit(page, 'chooser, nothing picked');
    assert.ok(await contrastOf(page, '#go[disabled]') >= 4.5, 'the waiting download button is readable');

    const first = manifest.classes[0];
    await tabTo(page, `#view .chip[data-cls="${first.n}"]`);
    await page.keyboard.press('Enter');
    assert.equal(await page.$eval(`#view .chip[data-cls="${first.n}"]`, (c) => c.getAttribute('aria-pressed')), 'true');
    assert.equal((await focused(page)).text, first.label.replace(' শ্রেণি', ''), 'the pressed chip keeps the focus');

    await tabTo(page, '#q');
    // A search that finds nothing is said politely; the box keeps the focus.
    await page.keyboard.type('zq');
    assert.ok(await said(() => polite(page), (t) => t.startsWith('“zq” খুঁজে কোনো বই পাওয়া যায়নি।')), `polite region: ${await polite(page)}`);
    await audit(page, 'chooser, a search that finds nothing');
    await page.keyboard.press('Backspace');
    await page.keyboard.press('Backspace');
    await page.keyboard.type('গণিত');
    assert.equal(await settle(async () => (await page.$$('#view .list .pick')).length >= 2, true), true);
    assert.equal((await focused(page)).id, 'q', 'the search box keeps the focus as the list is drawn again');
    await audit(page, 'chooser, searching');
  }));

  it('keyboard: two books are ticked and their download started and followed', step(async () => {
    const page = ref.page;
    two = await page.$$eval('#view .list .pick input[type=checkbox]', (bs) => bs.slice(0, 2).map((b) => b.dataset.id));
    assert.equal(two.length, 2);
    for (const id of two) {
      await tabTo(page, `#view .pick input[data-id="${id}"]`);
      await page.keyboard.press('Space');
    }
    assert.equal(await settle(() => text(page, '#sum .sum b').then((t) => /^২টি বই · /.test(t || '')), true), true);
    await audit(page, 'chooser, two books picked');

    // Slowly enough to see it run.
    await control(demo, 'delay?ms=400');
    await tabTo(page, '#go');
    await page.keyboard.press('Enter');
    assert.equal(await settle(() => cardHeading(page), 'ডাউনলোড হচ্ছে…'), 'ডাউনলোড হচ্ছে…');
    assert.equal(await onHeading(page, 'ডাউনলোড হচ্ছে…'), true, 'the focus is on the progress heading');
    const bar = await page.$eval('#view .track', (t) => ({ role: t.getAttribute('role'), min: t.getAttribute('aria-valuemin'),
      max: t.getAttribute('aria-valuemax'), now: t.getAttribute('aria-valuenow'), text: t.getAttribute('aria-valuetext'),
      name: t.getAttribute('aria-label') }));
    assert.equal(bar.role, 'progressbar');
    assert.deepEqual([bar.min, bar.max, bar.name], ['0', '100', 'ডাউনলোড হচ্ছে…']);
    assert.match(bar.now, /^\d+$/);
    assert.match(bar.text, /^[০-৯]+% · (তালিকা তৈরি হচ্ছে…|[০-৯.]+ (KB|MB|GB) \/ [০-৯.]+ (KB|MB|GB))$/);
    // The speed line reaches the polite region once it is known, not every event.
    assert.ok(await said(() => polite(page), (t) => /^[০-৯]+% · [০-৯.]+ (KB|MB|GB)\/s · বাকি প্রায় [০-৯]+/.test(t), 30000),
      `polite region: ${await polite(page)}`);
    const now = await page.$eval('#view .track', (t) => t.getAttribute('aria-valuetext'));
    assert.ok(now.startsWith(`${await text(page, '#view .pct')} · `), `valuetext ${now}`);
    await audit(page, 'progress, running');

    // Reduced motion stops the stripes and the glides.
    await page.emulateMedia({ reducedMotion: 'reduce' });
    assert.deepEqual(await page.$eval('#view .fill', (f) => [getComputedStyle(f).animationName, getComputedStyle(f).transitionDuration]),
      ['none', '0s']);
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    assert.equal(await page.$eval('#view .fill', (f) => getComputedStyle(f).animationName), 'slide');

    await control(demo, 'delay?ms=0');
    assert.equal(await settle(() => cardHeading(page), 'ডাউনলোড শেষ!', 60000), 'ডাউনলোড শেষ!');
    assert.ok(await said(() => polite(page), (t) => t === 'ডাউনলোড শেষ! বইগুলো তোমার তাকে উঠে গেছে। এখন ইন্টারনেট ছাড়াই পড়তে পারবে।'),
      `polite region: ${await polite(page)}`);
    assert.equal(await onHeading(page, 'ডাউনলোড শেষ!'), true, 'the focus leaves the vanished cancel button for the heading');
    await audit(page, 'progress, finished');
  }));

  it('keyboard: to the shelf, a book, its lesson and back', step(async () => {
    const page = ref.page;
    await tabTo(page, '#to-shelf');
    await page.keyboard.press('Enter');
    assert.equal(await onHeading(page, 'আমার তাক'), true, 'the focus is on the shelf\'s heading');
    await audit(page, 'shelf');
    await tabTo(page, `#view .shelf button.book[data-id="${two[0]}"]`);
    await page.keyboard.press('Enter');
    await page.waitForSelector('#view .chapters');
    assert.equal((await focused(page)).tag, 'h1', 'the book page starts on its heading');
    await audit(page, 'book page');

    await tabTo(page, '#view .ch a.open');
    await page.keyboard.press('Enter');
    await page.waitForURL((u) => u.href.startsWith(web.contentOrigin + '/book/'));
    await page.locator('#ml-desktop-home').waitFor();
    await audit(page, 'a lesson page\'s way back', '#ml-desktop-home');
    await tabTo(page, '#ml-desktop-home', { max: 200 });
    await page.keyboard.press('Enter');
    await page.waitForURL((u) => u.origin === web.appOrigin && u.hash === '#shelf');
    await page.waitForSelector('#view .continue a.cont');
    assert.equal(await onHeading(page, 'আমার তাক'), true, 'the focus is on the shelf\'s heading');
    await audit(page, 'shelf with the reading card');
  }));

  // Each kind of failure ends on the stopped card; the alert region says its sentence.
  const failures = [
    { name: 'no connection', fault: { match: (u) => u.startsWith('/desktop/books/'), how: 'drop' }, sentence: SENTENCE.network },
    { name: 'server error', fault: { match: (u) => u.startsWith('/desktop/shared.json'), how: 503 }, sentence: SENTENCE.server },
    { name: 'file not on the server', fault: { match: (u) => !isDocument(u), how: 404 }, sentence: SENTENCE.missing },
    { name: 'damaged file', fault: { match: (u) => !isDocument(u), how: 'corrupt' }, sentence: SENTENCE.damaged },
    { name: 'cannot write', before: () => {
      fs.renameSync(path.join(data, 'site', 'book'), path.join(data, 'site', 'book.kept'));
      fs.writeFileSync(path.join(data, 'site', 'book'), 'not a folder');
    }, after: () => {
      fs.rmSync(path.join(data, 'site', 'book'), { force: true });
      fs.renameSync(path.join(data, 'site', 'book.kept'), path.join(data, 'site', 'book'));
    }, sentence: SENTENCE.storage },
  ];
  for (const c of failures) {
    it(`stopped by ${c.name}: the card passes and the alert region says why`, step(async () => {
      const page = ref.page;
      fault = null;
      await load(page, web.appUrl + '#download');
      await page.locator('#view .list .pick input[type=checkbox]').first().check();
      fault = c.fault || null;
      if (c.before) c.before();
      try {
        await page.click('#go');
        assert.equal(await settle(() => cardHeading(page), 'ডাউনলোড থেমে গেছে', 60000), 'ডাউনলোড থেমে গেছে');
        assert.ok(await said(() => alerted(page), (t) => t.startsWith('ডাউনলোড থেমে গেছে ' + c.sentence)),
          `alert region: ${await alerted(page)}`);
        assert.equal((await focused(page)).tag, 'h1');
        await audit(page, `progress, stopped by ${c.name}`);
      } finally {
        fault = null;
        if (c.after) c.after();
      }
      await page.click('#to-shelf');
    }));
  }

  it('a cancel is news, not an alarm; the shelf offers the unfinished download', step(async () => {
    const page = ref.page;
    await control(demo, 'delay?ms=1500');
    await load(page, web.appUrl + '#download');
    await page.locator('#view .list .pick input[type=checkbox]').first().check();
    await page.click('#go');
    await page.waitForSelector('#cancel');
    await page.focus('#cancel');
    await page.keyboard.press('Enter');
    assert.equal(await settle(() => cardHeading(page), 'ডাউনলোড থেমে গেছে', 30000), 'ডাউনলোড থেমে গেছে');
    await control(demo, 'delay?ms=0');
    assert.ok(await said(() => polite(page), (t) => t === 'ডাউনলোড থেমে গেছে বাতিল করা হয়েছে'), `polite region: ${await polite(page)}`);
    await audit(page, 'progress, cancelled');
    await page.click('#to-shelf');
    await page.waitForSelector('#view .pending');
    await page.waitForSelector('#view .continue');
    await audit(page, 'shelf with the reading card and the pending card');
  }));

  it('the update dialog keeps Tab inside and gives the focus back', step(async () => {
    const page = ref.page;
    await control(demo, 'publish-update');
    await load(page, web.appUrl + '#shelf');
    await page.waitForSelector('#see-upd');
    await tabTo(page, '#see-upd');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#modal:not([hidden])');
    assert.equal(await page.$eval('#modal', (m) => document.getElementById(m.getAttribute('aria-labelledby'))?.textContent),
      'নতুন সংস্করণ এসেছে');
    await audit(page, 'update dialog');
    const inside = () => page.evaluate(() => document.getElementById('modal').contains(document.activeElement));
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press(i % 3 ? 'Tab' : 'Shift+Tab');
      assert.equal(await inside(), true, `Tab ${i} left the dialog`);
    }
    assert.equal(await page.$eval('#view', (v) => v.inert), true, 'the page behind is inert');
    await page.keyboard.press('Escape');
    assert.equal((await focused(page)).id, 'see-upd', 'the focus is back on the button that opened the dialog');
    assert.equal(await page.$eval('#view', (v) => v.inert), false);
  }));

  it('keyboard: a book is removed through its dialog', step(async () => {
    const page = ref.page;
    await tabTo(page, `#view .shelf button.book[data-id="${two[1]}"]`);
    await page.keyboard.press('Enter');
    await page.waitForSelector('#view #rm');
    await tabTo(page, '#rm');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#modal:not([hidden])');
    assert.equal((await focused(page)).id, 'no');
    await audit(page, 'removal dialog');
    // From the first control backwards the focus goes round to the last.
    await page.keyboard.press('Shift+Tab');
    assert.equal((await focused(page)).id, 'yes');
    await page.keyboard.press('Tab');
    assert.equal((await focused(page)).id, 'no');
    await page.keyboard.press('Enter');
    assert.equal((await focused(page)).id, 'rm', '"না" gives the focus back');
    await page.keyboard.press('Enter');
    await tabTo(page, '#yes');
    await page.keyboard.press('Enter');
    await page.waitForURL((u) => u.hash === '#shelf');
    assert.deepEqual(await settle(async () => (await ipc(web, 'library')).body.books.map((b) => b.id), [two[0]]), [two[0]]);
    assert.equal(await onHeading(page, 'আমার তাক'), true, 'the focus is on the shelf\'s heading');
  }));

  it('the chooser offline and both sharing screens pass', step(async () => {
    const page = ref.page;
    fault = manifestDropped;
    await load(page, web.appUrl + '#download');
    assert.equal(await settle(() => text(page, '#net'), 'অফলাইন'), 'অফলাইন');
    // The class of the installed book: its card shows it as downloaded.
    await page.click(`#view .chip[data-cls="${manifest.classes[0].n}"]`);
    await page.waitForSelector('#view .pick.have');
    await page.locator('#view .list .pick input[type=checkbox]').first().check();
    assert.ok(await said(() => alerted(page), (t) => t.includes(SENTENCE.network)), `alert region: ${await alerted(page)}`);
    await audit(page, 'chooser offline, with an installed book');
    assert.ok(await contrastOf(page, '#go[disabled]') >= 4.5, 'the offline download button is readable');
    fault = null;

    await load(page, web.appUrl + '#export');
    await page.waitForSelector('#view #share-dest');
    await audit(page, 'export screen');
    await load(page, web.appUrl + '#import');
    await page.waitForSelector('#view #share-source');
    await page.fill('#share-source', path.join(ref.stack.home, 'nothing-here'));
    await page.click('#share-look');
    await page.waitForSelector('#view .err');
    assert.ok(await said(() => alerted(page), (t) => t.startsWith('এখানে বইয়ের তালিকা পাওয়া যায়নি (')), `alert region: ${await alerted(page)}`);
    await audit(page, 'import screen with its failure');
    // A computer of the school network: the demo server offers its books, the list and bar.
    await page.fill('#share-source', demo.origin);
    await page.press('#share-source', 'Enter');
    await page.locator('#view .share-list').waitFor();
    await page.locator('#view #import-go').waitFor();
    await audit(page, 'import screen with an offer');
  }));

  it('at 200 % text every screen fits 1280×720 without sideways scrolling', step(async () => {
    const page = ref.page;
    await page.setViewportSize({ width: 1280, height: 720 });
    await load(page, web.appUrl + '#shelf');
    await page.waitForSelector('#view .shelf');
    const rootSize = () => page.evaluate(() => Math.round(parseFloat(document.documentElement.style.fontSize || '100')));
    for (const level of [110, 125, 150, 175, 200]) {
      await page.click('#text-larger');
      assert.equal(await settle(rootSize, level), level);
    }
    // Whatever lies past the window's right edge, or makes the page scroll sideways.
    const overflow = () => page.evaluate(() => {
      const w = document.documentElement.clientWidth;
      const out = [];
      if (document.documentElement.scrollWidth > w) out.push(`page ${document.documentElement.scrollWidth} > ${w}`);
      for (const el of document.querySelectorAll('header *, #view *, #modal *')) {
        const r = el.getBoundingClientRect();
        if (r.width && r.right > w + 0.5 && !el.closest('.sr-only')) out.push(`${el.tagName.toLowerCase()}.${el.className} right ${Math.round(r.right)}`);
      }
      return out.slice(0, 5);
    });
    const screens = [
      ['#shelf', '#view .shelf'], [`#book/${encodeURIComponent(two[0])}`, '#view .chapters'],
      ['#download', '#view .list'], ['#export', '#view #share-dest'], ['#import', '#view #share-source'],
    ];
    for (const [hash, ready] of screens) {
      await load(page, web.appUrl + hash);
      await page.waitForSelector(ready);
      await page.evaluate(() => document.fonts && document.fonts.ready);
      assert.deepEqual(await overflow(), [], `${hash} at 200 %`);
    }
    await load(page, web.appUrl + '#download');
    await page.fill('#q', 'ষষ্ঠ');
    await page.locator('#view .list .pick input[type=checkbox]').first().check();
    assert.deepEqual(await overflow(), [], 'chooser with a search and a pick at 200 %');
    await load(page, web.appUrl + `#book/${encodeURIComponent(two[0])}`);
    await page.click('#rm');
    assert.deepEqual(await overflow(), [], 'removal dialog at 200 %');
    await ref.stack.shot(page, 'text-200-removal');
    await page.keyboard.press('Escape');
    await control(demo, 'delay?ms=1500');
    await load(page, web.appUrl + '#download');
    await page.locator('#view .list .pick input[type=checkbox]').first().check();
    await page.click('#go');
    await page.waitForSelector('#view .progress-card.running .track');
    assert.deepEqual(await overflow(), [], 'progress at 200 %');
    await ref.stack.shot(page, 'text-200-progress');
    await page.click('#cancel');
    assert.equal(await settle(() => cardHeading(page), 'ডাউনলোড থেমে গেছে', 30000), 'ডাউনলোড থেমে গেছে');
    await control(demo, 'delay?ms=0');
    assert.deepEqual(await overflow(), [], 'stopped card at 200 %');
    await page.click('#to-shelf');
    for (let i = 0; i < 5; i++) await ipc(web, 'text_size', { step: -1 });
    assert.equal((await ipc(web, 'text_size')).body.zoom, 1);
  }));
});
