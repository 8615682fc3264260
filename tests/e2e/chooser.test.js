'use strict';
// The chooser and the progress screen: picking by class and by search, the
// summary of what a download costs, a download followed to its end, and a slow
// download cancelled and retried while the progress screen holds the student.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { createStack, journey, settle, text, control, getJson, bn, size } = require('./harness');

const isEn = (b) => b.id === 'english' || b.id.endsWith('__english') || b.id.endsWith('-en');

// The catalogue's books in the chooser's order: class, Bengali before English, catalogue order.
function chooserOrder(manifest, keep) {
  const all = [];
  manifest.classes.forEach((c) => c.books.forEach((b, i) => all.push({ ...b, cls: c, order: i })));
  return all.filter(keep).sort((a, b) =>
    a.cls.n - b.cls.n || Number(isEn(a)) - Number(isEn(b)) || a.order - b.order);
}

const listed = (page) => page.$$eval('#view .list .pick', (cards) => cards.map((c) => {
  const cb = c.querySelector('input[type=checkbox]');
  return cb ? (cb.value || cb.dataset.id) : c.dataset.id || null;
}));
const pressedChips = (page) => page.$$eval('#view .chips [data-cls]', (cs) =>
  cs.filter((c) => c.getAttribute('aria-pressed') === 'true').map((c) => c.dataset.cls));
const summary = (page) => page.$$eval('.bar-bottom .sum > *', (ls) =>
  ls.map((l) => l.textContent.replace(/\s+/g, ' ').trim()));
const heading = (page) => text(page, '#view .progress-card h1, #view .progress-card h2');
const hash = (page) => page.evaluate(() => location.hash);

async function pick(page, id) {
  await page.locator(`#view .list input[type=checkbox][value="${id}"], ` +
                     `#view .list input[type=checkbox][data-id="${id}"]`).first().click();
}
async function chip(page, n) {
  await page.click(`#view .chips [data-cls="${n}"]`);
  assert.deepEqual(await settle(() => pressedChips(page), [String(n)]), [String(n)]);
}
async function search(page, q) {
  await page.locator('#view input[type=search]').fill('');
  await page.locator('#view input[type=search]').click();
  await page.keyboard.type(q);
}

describe('choosing and downloading books', { timeout: 400000 }, () => {
  const ref = {};
  const step = journey(ref);
  let demo, web, manifest, shared, bookById;
  const title = (id) => bookById[id].title;

  before(async () => {
    ref.stack = await createStack('chooser');
    demo = await ref.stack.startDemo();
    web = await ref.stack.startWeb({ server: demo.origin });
    manifest = await getJson(`${demo.origin}/desktop/manifest.json`);
    shared = manifest.shared.size;
    bookById = Object.fromEntries(chooserOrder(manifest, () => true).map((b) => [b.id, b]));
    ref.page = await ref.stack.newPage();
    await ref.page.goto(web.appUrl);
  });
  after(async () => { if (ref.stack) await ref.stack.stop(); });

  it('opens on class 9 with Bengali editions before English ones', step(async () => {
    const page = ref.page;
    assert.deepEqual(await settle(() => pressedChips(page), ['9']), ['9']);
    const nine = manifest.classes.find((c) => c.n === 9);
    assert.equal(await text(page, '#view .chips [data-cls="9"]'), nine.label.replace(' শ্রেণি', ''));
    assert.deepEqual(await listed(page), chooserOrder(manifest, (b) => b.cls.n === 9).map((b) => b.id));
    assert.deepEqual(await summary(page), ['বই বেছে নাও', 'একাধিক বই একসাথে বাছতে পারো']);
    assert.equal(await page.$eval('#go', (b) => b.disabled), true);
    await ref.stack.shot(page, 'chooser');
  }));

  it('five picked books show three titles and how many more', step(async () => {
    const page = ref.page;
    const ids = [];
    for (const c of manifest.classes) {
      if (ids.length === 5) break;
      await chip(page, c.n);
      for (const b of chooserOrder(manifest, (x) => x.cls.n === c.n)) {
        if (ids.length === 5) break;
        await pick(page, b.id);
        ids.push(b.id);
      }
    }
    assert.equal(ids.length, 5, 'the catalogue has five books');
    const bytes = ids.reduce((s, id) => s + bookById[id].size, 0) + shared;
    assert.deepEqual(await summary(page), [
      `৫টি বই · ${size(bytes)}`,
      `${title(ids[0])}, ${title(ids[1])}, ${title(ids[2])} আর ২টি · ` +
        `সব বইয়ে লাগে এমন সাধারণ ফাইল ${size(shared)} (একবারই)`,
    ]);
    await page.click('#clear');
    assert.deepEqual(await settle(() => summary(page), ['বই বেছে নাও', 'একাধিক বই একসাথে বাছতে পারো']),
      ['বই বেছে নাও', 'একাধিক বই একসাথে বাছতে পারো']);
    assert.equal(await page.locator('#view .list input[type=checkbox]:checked').count(), 0);
  }));

  it('the query "english" lists matches of every class with no chip pressed', step(async () => {
    const page = ref.page;
    await search(page, 'english');
    const want = chooserOrder(manifest, (b) =>
      `${b.title} ${b.slug} ${b.cls.label}`.toLowerCase().includes('english'));
    assert.ok(want.length > 0, 'the catalogue has an English edition');
    assert.deepEqual(await settle(() => listed(page), want.map((b) => b.id)), want.map((b) => b.id));
    assert.deepEqual(await pressedChips(page), []);
    assert.equal(await page.$eval('#view input[type=search]', (i) => i.value), 'english',
      'typing goes on in the redrawn search box');
    const cards = await page.$$eval('#view .list .pick', (cs) => cs.map((c) => ({
      text: c.textContent.replace(/\s+/g, ' '), en: !!c.querySelector('.tag-en'),
    })));
    want.forEach((b, i) => {
      assert.ok(cards[i].text.includes(`${b.cls.label} · ${bn(b.chapters.length)}টি অধ্যায়`), cards[i].text);
      assert.equal(cards[i].en, isEn(b), `English tag of ${b.id}`);
    });
  }));

  it('a class is found by its number or its name, and a search that finds nothing says so', step(async () => {
    const page = ref.page;
    const six = chooserOrder(manifest, (b) => b.cls.n === 6).map((b) => b.id);
    assert.ok(six.length > 0, 'the catalogue has class 6');
    for (const q of ['৬', '6', 'ষষ্ঠ', 'ষষ্ঠ শ্রেণি']) {
      await search(page, q);
      assert.deepEqual(await settle(() => listed(page), six), six, `"${q}"`);
    }
    // A book without a cover picture shows its title and class on its colour, as covers do.
    const bare = chooserOrder(manifest, (b) => b.cls.n === 6 && !b.cover)[0];
    assert.ok(bare, 'class 6 has a book without a cover picture');
    const thumb = `#view .list .pick:has(input[data-id="${bare.id}"]) .thumb`;
    assert.equal(await text(page, `${thumb} .thumb-t`), `${bare.title}${bare.cls.label}`);
    assert.equal(await page.locator(`${thumb} .thumb-img`).count(), 0);
    await ref.stack.shot(page, 'class-six');
    await search(page, 'জলহস্তী');
    const none = '“জলহস্তী” খুঁজে কোনো বই পাওয়া যায়নি। ওপরের শ্রেণির বোতাম থেকে বই বেছে দেখো, অথবা শ্রেণির নম্বর লিখে খোঁজো।';
    assert.equal(await settle(() => text(page, '#view .none'), none), none);
    assert.ok(await page.locator('#view .chips [data-cls]').count() > 0, 'the class buttons are there');
    await ref.stack.shot(page, 'search-none');
  }));

  let picked;
  it('two books by class and one by search, with the shared size once', step(async () => {
    const page = ref.page;
    await chip(page, 9);
    const nine = chooserOrder(manifest, (b) => b.cls.n === 9 && !isEn(b));
    const other = chooserOrder(manifest, (b) => b.cls.n !== 9 && !isEn(b))[0];
    picked = [nine[0].id, nine[1].id, other.id];
    await pick(page, picked[0]);
    await pick(page, picked[1]);
    await search(page, other.slug);
    assert.equal(await settle(async () => (await listed(page)).includes(other.id), true), true,
      'search finds the book');
    await pick(page, other.id);
    const bytes = picked.reduce((s, id) => s + bookById[id].size, 0) + shared;
    assert.deepEqual(await summary(page), [
      `৩টি বই · ${size(bytes)}`,
      `${picked.map(title).join(', ')} · সব বইয়ে লাগে এমন সাধারণ ফাইল ${size(shared)} (একবারই)`,
    ]);
    await ref.stack.shot(page, 'chooser-picked');
  }));

  it('the download runs to its finished card and the shelf holds the three books', step(async () => {
    const page = ref.page;
    await page.click('#go');
    assert.equal(await hash(page), '#progress');
    assert.equal(await settle(() => heading(page), 'ডাউনলোড শেষ!', 120000), 'ডাউনলোড শেষ!');
    assert.equal(await text(page, '#view .progress-card p'),
      'বইগুলো তোমার তাকে উঠে গেছে। এখন ইন্টারনেট ছাড়াই পড়তে পারবে।');
    await ref.stack.shot(page, 'progress-finished');
    await page.click('#to-shelf');
    assert.equal(await settle(() => hash(page), '#shelf'), '#shelf');
    const shelf = await settle(() => page.$$eval('#view .shelf [data-id]', (bs) => bs.map((b) => b.dataset.id).sort()),
      [...picked].sort());
    assert.deepEqual(shelf, [...picked].sort());
    await page.click('nav.tabs a[data-tab="download"]');
    await chip(page, 9);
    assert.deepEqual(await summary(page), ['বই বেছে নাও', 'একাধিক বই একসাথে বাছতে পারো'],
      'leaving the finished card empties the picks');
    const card = page.locator('#view .list .pick.have').first();
    assert.ok((await card.textContent()).includes('ডাউনলোড হয়েছে'));
    assert.equal(await card.locator('input[type=checkbox]').count(), 0);
  }));

  it('a slow download holds the progress screen, is cancelled and retried', step(async () => {
    const page = ref.page;
    const next = chooserOrder(manifest, (b) => !picked.includes(b.id))[0];
    await control(demo, 'delay?ms=4000');
    await chip(page, next.cls.n);
    await pick(page, next.id);
    await page.click('#go');
    assert.equal(await settle(() => heading(page), 'ডাউনলোড হচ্ছে…'), 'ডাউনলোড হচ্ছে…');
    assert.equal(await text(page, '#view .progress-card .sub'), next.title);
    await ref.stack.shot(page, 'progress-running');

    for (const go of [
      () => page.click('nav.tabs a[data-tab="shelf"]'),
      () => page.click('nav.tabs a[data-tab="download"]'),
      () => page.evaluate(() => { location.hash = '#book/anything'; }),
    ]) {
      await go();
      assert.equal(await settle(() => hash(page), '#progress'), '#progress');
      assert.equal(await heading(page), 'ডাউনলোড হচ্ছে…');
    }

    await page.click('#cancel');
    assert.equal(await settle(() => heading(page), 'ডাউনলোড থেমে গেছে', 60000), 'ডাউনলোড থেমে গেছে');
    assert.equal(await text(page, '#view .progress-card p'), 'বাতিল করা হয়েছে');
    assert.equal(await text(page, '#again'), 'আবার চেষ্টা করো');
    await ref.stack.shot(page, 'progress-cancelled');

    await control(demo, 'delay?ms=0');
    await page.click('#again');
    assert.equal(await settle(() => heading(page), 'ডাউনলোড শেষ!', 120000), 'ডাউনলোড শেষ!');
    await page.click('#to-shelf');
    const want = [...picked, next.id].sort();
    assert.deepEqual(await settle(() => page.$$eval('#view .shelf [data-id]',
      (bs) => bs.map((b) => b.dataset.id).sort()), want), want);
  }));

  it('a catalogue without class 9 opens the chooser on its first class', step(async () => {
    const page = ref.page;
    const first = manifest.classes.find((c) => c.n !== 9);
    await page.evaluate(() => {
      S.manifest = { ...S.manifest, classes: S.manifest.classes.filter((c) => c.n !== 9) };
      S.cls = null;
      S.q = '';
      location.hash = '#download';
    });
    assert.deepEqual(await settle(() => pressedChips(page), [String(first.n)]), [String(first.n)]);
  }));
});
