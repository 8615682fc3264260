'use strict';
// The student's whole road: download two books, read a lesson from the local copy
// and come back, see a published update, read offline, take the update, and
// remove the books again. Also the update dialog's plans and the shelf's order.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { createStack, journey, settle, text, control, getJson, ipc, bn, size, date } = require('./harness');

const isEn = (b) => b.id === 'english' || b.id.endsWith('__english') || b.id.endsWith('-en');
const hash = (page) => page.evaluate(() => location.hash);
const heading = (page) => text(page, '#view .progress-card h1, #view .progress-card h2');
const shelfIds = (page) => page.$$eval('#view .shelf [data-id]', (bs) => bs.map((b) => b.dataset.id));
const badges = (page) => page.$$eval('#view .shelf [data-id]', (bs) => Object.fromEntries(
  bs.map((b) => [b.dataset.id, b.querySelector('.badge')?.textContent.trim() || null])));
const banner = (page) => page.$$eval('#view .update', (us) => us.map((u) => u.textContent.replace(/\s+/g, ' ').trim()));
const modalShown = (page) => page.$eval('#modal', (m) => !m.hidden && getComputedStyle(m).display !== 'none');

function books(manifest) {
  const out = [];
  manifest.classes.forEach((c) => c.books.forEach((b, i) => out.push({ ...b, cls: c, order: i })));
  return out;
}

// What a published update changes, learnt from a second demo server started
// in its updated state.
async function learnUpdate(stack, before) {
  const other = await stack.startDemo({ args: ['--publish-update'] });
  const after = await getJson(`${other.origin}/desktop/manifest.json`);
  await other.stop();
  const old = Object.fromEntries(books(before).flatMap((b) => b.chapters.map((c) => [c.key, c.hash])));
  const changed = books(after).flatMap((b) => b.chapters
    .filter((c) => old[c.key] !== c.hash).map((c) => ({ book: b, ch: c })));
  return { after, changed, sharedChanged: after.shared.hash !== before.shared.hash };
}

// A fresh load of the shell page, even when only its hash would differ.
async function load(page, url) {
  await page.goto('about:blank');
  await page.goto(url);
  await page.locator('#net:not([hidden])').waitFor();
}

describe('the whole journey of two books', { timeout: 500000 }, () => {
  const ref = {};
  const step = journey(ref);
  let demo, web, manifest, update, two;

  before(async () => {
    ref.stack = await createStack('journey');
    demo = await ref.stack.startDemo();
    web = await ref.stack.startWeb({ server: demo.origin });
    manifest = await getJson(`${demo.origin}/desktop/manifest.json`);
    update = await learnUpdate(ref.stack, manifest);
    ref.page = await ref.stack.newPage();
  });
  after(async () => { if (ref.stack) await ref.stack.stop(); });

  it('the published update changes one chapter and the shared files', step(async () => {
    assert.equal(update.changed.length, 1, JSON.stringify(update.changed.map((c) => c.ch.key)));
    assert.ok(update.sharedChanged);
    // The two books: the one whose chapter changes and a neighbour of its class.
    const b1 = books(manifest).find((b) => b.id === update.changed[0].book.id);
    const b2 = books(manifest).find((b) => b.cls.n === b1.cls.n && b.id !== b1.id && !isEn(b)) ||
               books(manifest).find((b) => b.id !== b1.id);
    two = [b1, b2];
  }));

  it('downloads two books and the shelf shows them with their sizes', step(async () => {
    const page = ref.page;
    await load(page, web.appUrl);
    await page.click(`#view .chips [data-cls="${two[0].cls.n}"]`);
    for (const b of two) {
      if (b.cls.n !== two[0].cls.n) await page.click(`#view .chips [data-cls="${b.cls.n}"]`);
      await page.locator(`#view .list input[type=checkbox][value="${b.id}"], ` +
                         `#view .list input[type=checkbox][data-id="${b.id}"]`).first().click();
    }
    await page.click('#go');
    assert.equal(await settle(() => heading(page), 'ডাউনলোড শেষ!', 120000), 'ডাউনলোড শেষ!');
    await page.click('#to-shelf');

    const lib = (await ipc(web, 'library')).body;
    assert.deepEqual(lib.books.map((b) => b.id).sort(), two.map((b) => b.id).sort());
    const order = [...two].sort((a, b) => a.cls.n - b.cls.n || a.order - b.order).map((b) => b.id);
    assert.deepEqual(await settle(() => shelfIds(page), order), order);
    // The room the books take on disk: their chapters and covers, and once the shared
    // files; after a first download, every byte of the site directory.
    const total = lib.books.reduce((s, b) => s + b.size + b.cover_size, 0) + lib.shared_bytes;
    const onDisk = (dir) => fs.readdirSync(dir, { withFileTypes: true }).reduce((n, e) =>
      n + (e.isDirectory() ? onDisk(path.join(dir, e.name)) : fs.statSync(path.join(dir, e.name)).size), 0);
    assert.equal(total, onDisk(path.join(ref.stack.dataHome, 'org.mirolanta.desktop', 'site')));
    assert.equal(await text(page, '#view .sub'),
      `২টি বই অফলাইনে আছে, মোট ${size(total)}। ইন্টারনেট ছাড়াই যেকোনো অধ্যায় খোলো।`);
    for (const b of lib.books) {
      const card = await text(page, `#view .shelf [data-id="${b.id}"]`);
      assert.ok(card.includes(`${b.class_label} · ${bn(b.chapters.length)}টি অধ্যায়`), card);
    }
    assert.deepEqual(await banner(page), []);
    await ref.stack.shot(page, 'shelf');
  }));

  let lesson;
  it('the book page lists the chapters with links to the local lessons', step(async () => {
    const page = ref.page;
    const b = (await ipc(web, 'library')).body.books.find((x) => x.id === two[0].id);
    await page.click(`#view .shelf [data-id="${b.id}"]`);
    assert.equal(await settle(() => hash(page), `#book/${encodeURIComponent(b.id)}`),
      `#book/${encodeURIComponent(b.id)}`);
    // The hash changes before its handler draws the book page.
    assert.equal(await settle(() => text(page, '#view h1'), b.title), b.title);
    assert.equal(await text(page, '#view .sub'),
      `${b.class_label} · ${bn(b.chapters.length)}টি অধ্যায় · ${size(b.size + b.cover_size)} · ডাউনলোড: ${date(b.downloaded_at)}`);
    const rows = await page.$$eval('#view .chapters > *', (rs) => rs.map((r) => ({
      missing: r.classList.contains('missing'),
      href: r.querySelector('a.open, a[href*="/lesson/intro"]')?.getAttribute('href') || null,
      text: r.textContent.replace(/\s+/g, ' ').trim(),
    })));
    const chapters = [...b.chapters].sort((x, y) => x.n - y.n);
    assert.equal(rows.length, chapters.length);
    chapters.forEach((c, i) => {
      assert.equal(rows[i].missing, false);
      assert.equal(rows[i].href, `${web.contentOrigin}/book/${c.key}/lesson/intro`);
      assert.ok(rows[i].text.includes(c.label) && rows[i].text.includes(c.title) && rows[i].text.includes('পড়ো'),
        rows[i].text);
    });
    lesson = chapters[0];
    await ref.stack.shot(page, 'book');
  }));

  it('a chapter opens from the local copy and its home link leads back to the shelf', step(async () => {
    const page = ref.page;
    const [res] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith(`/book/${lesson.key}/lesson/intro`)),
      page.click(`#view .chapters a[href$="/book/${lesson.key}/lesson/intro"]`),
    ]);
    assert.equal(res.status(), 200);
    // The page records the lesson before it goes there, so the window follows the answer.
    await page.waitForURL(`${web.contentOrigin}/book/${lesson.key}/lesson/intro`);
    assert.equal(page.url(), `${web.contentOrigin}/book/${lesson.key}/lesson/intro`);
    await page.locator('#ml-desktop-home').waitFor();
    assert.equal(await text(page, '#ml-desktop-home'), 'আমার তাক');
    await ref.stack.shot(page, 'lesson');
    await page.click('#ml-desktop-home');
    await page.waitForURL((u) => u.origin === web.appOrigin && u.hash === '#shelf');
    assert.deepEqual(await settle(() => shelfIds(page).then((ids) => ids.sort()), two.map((b) => b.id).sort()),
      two.map((b) => b.id).sort(), 'the shelf draws again after the way back');
  }));

  it('a published update shows the banner and the book badge after a reload', step(async () => {
    const page = ref.page;
    await control(demo, 'publish-update');
    await load(page, web.appUrl + '#shelf');
    assert.deepEqual(await settle(() => banner(page).then((b) => b.length), 1), 1);
    const [line] = await banner(page);
    assert.ok(line.startsWith('১টি অধ্যায়ের নতুন সংস্করণ এসেছে'), line);
    assert.ok(line.includes('আমরা নিয়মিত অধ্যায় ঠিক করি ও নতুন অধ্যায় যোগ করি। তুমি চাইলে এখনই হালনাগাদ করে নিতে পারো।'), line);
    assert.equal(await text(page, '#see-upd'), 'দেখো ও আপডেট করো');
    assert.deepEqual(await badges(page), { [two[0].id]: '১টি নতুন', [two[1].id]: null });
  }));

  it('put off on the shelf, the update is still offered on the book page, by the same dialog', step(async () => {
    const page = ref.page;
    const { book, ch } = update.changed[0];
    await page.click('#see-upd');
    await page.click('#later');
    assert.deepEqual(await settle(() => banner(page).then((b) => b.length), 0), 0, 'the banner is put off');
    await page.click(`#view .shelf [data-id="${book.id}"]`);
    const row = `#view .chapters .ch:has(a[href$="/book/${ch.key}/lesson/intro"]) small`;
    assert.equal(await settle(() => text(page, row), 'নতুন সংস্করণ আছে — ওপরের “এই বইটি আপডেট করো” বোতাম থেকে আপডেট করো'),
      'নতুন সংস্করণ আছে — ওপরের “এই বইটি আপডেট করো” বোতাম থেকে আপডেট করো');
    assert.equal(await text(page, '#book-upd'), 'এই বইটি আপডেট করো');
    await ref.stack.shot(page, 'book-update-offer');
    await page.click('#book-upd');
    assert.equal(await text(page, '#modal h1, #modal h2, #modal h3'), 'নতুন সংস্করণ এসেছে');
    const entries = await page.$$eval('#modal .upd-list label', (ls) => ls.map((l) => l.textContent.replace(/\s+/g, ' ').trim()));
    assert.ok(entries[0].includes(`${ch.label}: ${ch.title}`) && entries[0].includes(book.title), entries[0]);
    await page.click('#later');
    assert.equal(await page.locator('#modal').isVisible(), false, 'the dialog closes');
    assert.ok((await page.evaluate(() => location.hash)).startsWith('#book/'), 'the book page stays');
    assert.equal(await text(page, '#book-upd'), 'এই বইটি আপডেট করো', 'and keeps its offer');
  }));

  it('with the content server stopped the shelf and the lessons still work', step(async () => {
    const page = ref.page;
    await demo.stop();
    await load(page, web.appUrl + '#shelf');
    assert.equal(await settle(() => text(page, '#net'), 'অফলাইন'), 'অফলাইন');
    assert.deepEqual(await settle(() => shelfIds(page).then((ids) => ids.length), 2), 2);
    assert.deepEqual(await banner(page), [], 'no banner while offline');
    assert.deepEqual(await badges(page), { [two[0].id]: '১টি নতুন', [two[1].id]: null },
      'the cached catalogue still marks the changed book');
    const other = (await ipc(web, 'library')).body.books.find((b) => b.id === two[1].id);
    const key = [...other.chapters].sort((x, y) => x.n - y.n)[0].key;
    await page.click(`#view .shelf [data-id="${other.id}"]`);
    const [res] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith(`/book/${key}/lesson/intro`)),
      page.click(`#view .chapters a[href$="/book/${key}/lesson/intro"]`),
    ]);
    assert.equal(res.status(), 200);
    await page.locator('#ml-desktop-home').waitFor();
    assert.equal(await text(page, '#ml-desktop-home'), 'আমার তাক');
    await ref.stack.shot(page, 'lesson-offline');
  }));

  it('the update dialog lists the changed chapter and the shared files, and the update clears them', step(async () => {
    const page = ref.page;
    demo = await ref.stack.startDemo({ port: demo.port, args: ['--publish-update'] });
    await load(page, web.appUrl + '#shelf');
    assert.deepEqual(await settle(() => banner(page).then((b) => b.length), 1), 1);
    await page.click('#see-upd');
    assert.equal(await text(page, '#modal h1, #modal h2, #modal h3'), 'নতুন সংস্করণ এসেছে');
    const entries = await page.$$eval('#modal .upd-list label, #modal .upd-list > li', (ls) => ls.map((l) => {
      const cb = l.querySelector('input[type=checkbox]');
      return { checked: cb.checked, disabled: cb.disabled, text: l.textContent.replace(/\s+/g, ' ').trim() };
    }));
    const { book, ch } = update.changed[0];
    const meta = [book.title, book.cls.label, ...(ch.updated ? [date(ch.updated)] : []), size(ch.size)].join(' · ');
    assert.equal(entries.length, 2, JSON.stringify(entries));
    assert.deepEqual([entries[0].checked, entries[0].disabled], [true, false]);
    assert.ok(entries[0].text.includes(`হালনাগাদ`) && entries[0].text.includes(`${ch.label}: ${ch.title}`), entries[0].text);
    assert.ok(entries[0].text.endsWith(meta), `${entries[0].text} | ${meta}`);
    assert.deepEqual([entries[1].checked, entries[1].disabled], [true, true]);
    assert.ok(entries[1].text.includes('পাঠের সাধারণ ফাইল'), entries[1].text);
    assert.ok(entries[1].text.endsWith(
      `সব অধ্যায়ে লাগে এমন স্টাইল ও স্ক্রিপ্ট · ${size(update.after.shared.size)} পর্যন্ত`), entries[1].text);
    assert.equal(await page.evaluate(() => document.activeElement?.type), 'checkbox', 'focus on the first checkbox');
    await ref.stack.shot(page, 'update-dialog');

    await page.click('#do-upd');
    assert.equal(await settle(() => heading(page), 'হালনাগাদ শেষ!', 120000), 'হালনাগাদ শেষ!');
    await page.click('#to-shelf');
    assert.deepEqual(await settle(() => shelfIds(page).then((ids) => ids.length), 2), 2);
    assert.deepEqual(await banner(page), []);
    assert.deepEqual(await badges(page), { [two[0].id]: null, [two[1].id]: null });
    const lib = (await ipc(web, 'library')).body;
    assert.equal(lib.shared_hash, update.after.shared.hash);
    const installed = lib.books.find((b) => b.id === book.id).chapters.find((c) => c.key === ch.key);
    assert.equal(installed.hash, ch.hash);
  }));

  it('the update dialog plans the shared files alone, or nothing', step(async () => {
    const page = ref.page;
    const plans = [];
    await page.route('**/_ipc/start_download', async (route) => {
      plans.push(JSON.parse(route.request().postData() || '{}').plan);
      await route.fulfill({ status: 200, contentType: 'application/json', body: 'null' });
    });
    const first = [...two.map((b) => b.id)].sort()[0];
    const cases = [
      { name: 'only the shared files changed', staleShared: true, staleChapter: false,
        headline: 'পাঠের সাধারণ ফাইলের নতুন সংস্করণ এসেছে', entries: 1,
        plan: { books: [first], chapters: [] } },
      { name: 'every chapter unticked, shared files outdated', staleShared: true, staleChapter: true,
        headline: '১টি অধ্যায়ের নতুন সংস্করণ এসেছে', entries: 2,
        plan: { books: [first], chapters: [] } },
      { name: 'every chapter unticked, shared files current', staleShared: false, staleChapter: true,
        headline: '১টি অধ্যায়ের নতুন সংস্করণ এসেছে', entries: 1, plan: null },
    ];
    for (const c of cases) {
      plans.length = 0;
      await load(page, web.appUrl + '#shelf');
      await settle(() => shelfIds(page).then((ids) => ids.length), 2);
      await page.evaluate(({ staleShared, staleChapter, id }) => {
        const lib = JSON.parse(JSON.stringify(S.lib));
        if (staleShared) lib.shared_hash = 'stale';
        if (staleChapter) lib.books.find((b) => b.id === id).chapters[0].hash = 'stale';
        S.lib = lib;
        S.dismissed = false;
        location.hash = '#shelf/again';
      }, { ...c, id: two[1].id });
      const [line] = await settle(() => banner(page).then((b) => b.slice(0, 1).map((l) => l.slice(0, c.headline.length))),
        [c.headline]);
      assert.equal(line, c.headline, c.name);
      await page.click('#see-upd');
      const boxes = page.locator('#modal input[type=checkbox]');
      assert.equal(await boxes.count(), c.entries, c.name);
      for (let i = 0; i < c.entries; i++) {
        if (!(await boxes.nth(i).isDisabled())) await boxes.nth(i).uncheck();
      }
      await page.click('#do-upd');
      if (c.plan) {
        assert.deepEqual(await settle(() => plans.slice(), [c.plan]), [c.plan], c.name);
        assert.equal(await settle(() => heading(page), 'হালনাগাদ হচ্ছে…'), 'হালনাগাদ হচ্ছে…', c.name);
      } else {
        await page.waitForTimeout(800);
        assert.deepEqual(plans, [], c.name);
        assert.equal(await modalShown(page), false, c.name);
        assert.equal(await hash(page), '#shelf/again', c.name);
        assert.equal((await banner(page)).length, 1, `${c.name}: the banner stays`);
      }
    }
    await page.unroute('**/_ipc/start_download');
    await load(page, web.appUrl + '#shelf');
  }));

  it('orders the shelf by class, then catalogue order, with gone books last and unmarked', step(async () => {
    const page = ref.page;
    const all = books(update.after);
    const nine = all.filter((b) => b.cls.n === 9).slice(0, 2);
    const low = all.find((b) => b.cls.n < 9);
    assert.ok(nine.length === 2 && low, 'the catalogue has two books of class 9 and one of a lower class');
    const view = (b, n = b.cls.n) => ({
      id: b.id, title: b.title, class_n: n, class_label: b.cls ? b.cls.label : 'নবম শ্রেণি', cover: null,
      color: null, downloaded_at: '', size: 1000,
      chapters: [{ key: `${b.id}-k`, n: 1, title: 't', label: 'l', hash: 'x', updated: null, size: 1000 }],
    });
    const gone = { id: 'class-9__aaa-gone', title: 'গেছে', cls: null };
    await page.evaluate((lib) => {
      S.lib = { books: lib, shared_hash: S.manifest.shared.hash, busy: false };
      S.dismissed = true;
      location.hash = '#shelf/order';
    }, [view(gone, 9), view(nine[1]), view(nine[0]), view(low)]);
    const want = [low.id, nine[0].id, nine[1].id, gone.id];
    assert.deepEqual(await settle(() => shelfIds(page), want), want);
    assert.equal((await badges(page))[gone.id], null);
    await load(page, web.appUrl + '#shelf');
  }));

  it('removes the books through their dialog down to the empty shelf', step(async () => {
    const page = ref.page;
    const lib = (await ipc(web, 'library')).body;
    for (const [i, b] of lib.books.entries()) {
      await page.evaluate(() => { location.hash = '#shelf'; });
      await page.click(`#view .shelf [data-id="${b.id}"]`);
      await page.click('#rm');
      assert.equal(await text(page, '#modal h1, #modal h2, #modal h3'), 'বইটি মুছে ফেলবে?');
      assert.equal(await text(page, '#modal p'),
        `"${b.title}" তোমার কম্পিউটার থেকে মুছে যাবে (${size(b.size + b.cover_size)} জায়গা খালি হবে)। পরে আবার ডাউনলোড করতে পারবে।`);
      assert.equal(await page.evaluate(() => document.activeElement?.textContent.trim()), 'না');
      await page.click('#yes');
      assert.equal(await settle(() => hash(page), '#shelf'), '#shelf');
      const left = lib.books.slice(i + 1).map((x) => x.id);
      assert.deepEqual(await settle(() => shelfIds(page).then((ids) => ids.sort()), left), left);
    }
    assert.equal(await text(page, '#view .empty h2, #view .empty h3, #view .empty strong'), 'তাক এখনো ফাঁকা');
    assert.equal(await text(page, '#view .sub'), '');
    assert.deepEqual((await ipc(web, 'library')).body.books, []);
    await ref.stack.shot(page, 'shelf-empty');
  }));
});
