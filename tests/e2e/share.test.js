'use strict';
// Books carried to a computer without internet: on one computer two installed books
// are copied through the shelf's screen into a folder (typed, as the browser mode has
// no folder chooser); a second computer with a fresh data directory and no server
// within reach sees them offered by that folder served on the school network (an
// import it cancels), then brings them from the folder itself through the chooser's
// screen, finds them on its shelf with the same chapters, and opens a lesson whose
// bytes are the first computer's.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { createStack, journey, settle, text, ipc, request, bn } = require('./harness');

const heading = (page) => text(page, '#view .progress-card h1');
const shelfIds = (page) => page.$$eval('#view .shelf [data-id]', (bs) => bs.map((b) => b.dataset.id).sort());
const ticked = (page) => page.$$eval('#view .share-list input[type=checkbox]', (xs) =>
  xs.map((x) => [x.dataset.id, x.checked]).sort());
// Nothing listens on the discard port: the second computer has no internet.
const NO_SERVER = 'http://127.0.0.1:9';

// A plain static server of `root` on the school network, slow enough per lesson file
// (`delayMs`) that a running import can be seen and cancelled.
function serveFolder(root, delayMs) {
  const server = http.createServer((req, res) => {
    let rel;
    try { rel = decodeURIComponent(new URL(req.url, 'http://x').pathname); } catch { rel = '/'; }
    const file = path.join(root, rel);
    const answer = () => fs.readFile(file, (err, data) => {
      if (err || !file.startsWith(root + path.sep)) {
        res.writeHead(404, { 'content-length': 0 });
        res.end();
        return;
      }
      res.writeHead(200, { 'content-length': data.length });
      res.end(data);
    });
    if (rel.startsWith('/desktop/')) answer();
    else setTimeout(answer, delayMs);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(() => r()); }),
  })));
}

describe('sharing two books without internet', { timeout: 400000 }, () => {
  const ref = {};
  const step = journey(ref);
  let demo, web, other, two, dest, exported;

  before(async () => {
    ref.stack = await createStack('share');
    demo = await ref.stack.startDemo();
    web = await ref.stack.startWeb({ server: demo.origin });
    ref.page = await ref.stack.newPage();
    dest = path.join(ref.stack.home, 'usb', 'মিরোলান্তা বই');
  });
  after(async () => { if (ref.stack) await ref.stack.stop(); });

  it('the first computer has two books', step(async () => {
    const { manifest } = (await ipc(web, 'manifest')).body;
    const all = manifest.classes.flatMap((c) => c.books);
    two = [all[0].id, all[1].id].sort();
    assert.equal((await ipc(web, 'start_download', { plan: { books: two, chapters: null } })).status, 200);
    const ids = async () => (await ipc(web, 'library')).body.books.map((b) => b.id).sort();
    assert.deepEqual(await settle(ids, two, 120000), two);
    assert.equal(await settle(async () => (await ipc(web, 'job_status')).body, null), null);
  }));

  it('the shelf copies them into a typed folder', step(async () => {
    const page = ref.page;
    await page.goto(web.appUrl + '#shelf');
    await page.click('#share-out');
    assert.equal(await page.evaluate(() => location.hash), '#export');
    assert.equal(await settle(() => text(page, '#view h1'), 'অন্য কম্পিউটারে নাও'), 'অন্য কম্পিউটারে নাও');
    // Every installed book starts ticked; the browser offers no folder chooser.
    assert.deepEqual(await ticked(page), two.map((id) => [id, true]));
    assert.equal(await page.$('#pick-export'), null);
    assert.equal(await page.locator('#export-go').isDisabled(), true, 'no folder yet');
    await page.fill('#share-dest', dest);
    assert.equal(await page.locator('#export-go').isDisabled(), false);
    assert.match(await text(page, '#sum .sum b'), new RegExp(`^${bn(2)}টি বই · `));
    exported = await text(page, '#sum .sum b');
    await ref.stack.shot(page, 'export');

    await page.click('#export-go');
    assert.equal(await settle(() => heading(page), 'কপি শেষ!', 120000), 'কপি শেষ!');
    assert.equal(await text(page, '#view .progress-card .dest'), dest);
    await ref.stack.shot(page, 'export-done');
    const copied = JSON.parse(fs.readFileSync(path.join(dest, 'desktop', 'manifest.json'), 'utf8'));
    assert.deepEqual(copied.classes.flatMap((c) => c.books.map((b) => b.id)).sort(), two);
    await page.click('#to-shelf');
    assert.equal(await settle(() => page.evaluate(() => location.hash), '#shelf'), '#shelf');
  }));

  it('a folder that cannot take the copy is refused beside its field, before any copy starts', step(async () => {
    const page = ref.page;
    const inside = path.join((await ipc(web, 'info')).body.data_dir, 'copy');
    const aFile = path.join(ref.stack.home, 'not-a-folder');
    fs.writeFileSync(aFile, 'x');
    const cases = [
      ['boi/copy', /^ফোল্ডারের পুরো পথ লেখো/],
      [inside, /^এই ফোল্ডারটি মিরোলান্তার নিজের ফোল্ডারের ভেতরে।/],
      [path.join(aFile, 'copy'), /^এই ফোল্ডারে লেখা যাচ্ছে না \(.*not a folder\)।/],
    ];
    await page.click('#share-out');
    for (const [dest, want] of cases) {
      await page.fill('#share-dest', dest);
      await page.press('#share-dest', 'Enter');
      await page.locator('#dest-err').waitFor();
      assert.match(await text(page, '#dest-err'), want, dest);
      assert.equal(await page.evaluate(() => location.hash), '#export', 'no copy started');
      assert.equal(await page.inputValue('#share-dest'), dest, 'the path stays in its field');
    }
    await ref.stack.shot(page, 'export-refused');
    await page.fill('#share-dest', '/tmp');
    assert.equal(await page.$('#dest-err'), null, 'typing clears the refusal');
    assert.equal(fs.existsSync(path.join(inside, 'desktop')), false);
  }));

  it('at large text in a short window, nothing of the form stays under the bottom bar', step(async () => {
    const page = ref.page;
    const size = page.viewportSize();
    await page.setViewportSize({ width: 900, height: 560 });
    await page.evaluate(() => { document.documentElement.style.fontSize = '200%'; });
    const gap = await settle(() => page.evaluate(() => {
      window.scrollTo(0, document.documentElement.scrollHeight);
      const bar = document.querySelector('#view .bar-bottom').getBoundingClientRect();
      const last = document.querySelector('#view .hint').getBoundingClientRect();
      return bar.top - last.bottom >= 0;
    }), true);
    await ref.stack.shot(page, 'export-large-text');
    await page.evaluate(() => { document.documentElement.style.fontSize = ''; });
    await page.setViewportSize(size);
    assert.equal(gap, true, 'the last line of the form ends above the bar');
  }));

  it('a copy that fails is tried again from its form, the folder kept', step(async () => {
    const page = ref.page;
    // A file where the copy's first folder goes: the folder takes files, the copy fails.
    const blocked = path.join(ref.stack.home, 'blocked');
    fs.mkdirSync(blocked);
    fs.writeFileSync(path.join(blocked, 'desktop'), 'x');
    await page.fill('#share-dest', blocked);
    await page.press('#share-dest', 'Enter');
    assert.equal(await settle(() => heading(page), 'কপি থেমে গেছে', 60000), 'কপি থেমে গেছে');
    assert.equal(await page.locator('#view .progress-card svg[viewBox="0 0 64 52"]').count(), 1, 'the copy icon');
    await page.click('#again');
    assert.equal(await settle(() => page.evaluate(() => location.hash), '#export'), '#export');
    assert.equal(await page.inputValue('#share-dest'), blocked);
    await page.click('#view a[href="#shelf"]');
    assert.equal(await settle(() => page.evaluate(() => location.hash), '#shelf'), '#shelf');
  }));

  it('on the school network the copy is offered by its address, and bringing it shows progress and can be cancelled', step(async () => {
    const data2 = path.join(ref.stack.home, 'data-2');
    fs.mkdirSync(data2);
    other = await ref.stack.startWeb({ server: NO_SERVER, dataHome: data2 });
    const page = ref.page;
    await page.goto(other.appUrl);
    // With no catalogue the chooser still offers the way in.
    await page.locator('#view .err').waitFor();
    await ref.stack.shot(page, 'offline-chooser');
    await page.click('#share-in');
    assert.equal(await page.evaluate(() => location.hash), '#import');
    const lan = await serveFolder(dest, 400);
    try {
      // Typed as a teacher would, without "http://".
      await page.fill('#share-source', lan.origin.replace(/^http:\/\//, ''));
      await page.press('#share-source', 'Enter');
      await page.locator('#view .share-list').waitFor();
      assert.equal(await text(page, '#view .step .origin'), lan.origin);
      assert.deepEqual(await ticked(page), two.map((id) => [id, true]));
      await page.click('#import-go');
      assert.equal(await settle(() => heading(page), 'বই আনা হচ্ছে…'), 'বই আনা হচ্ছে…');
      // Under way: a fifth of the bytes, and files counted.
      const percent = async () => Number(String(await text(page, '#view .pct')).replace(/[০-৯]/g,
        (d) => '০১২৩৪৫৬৭৮৯'.indexOf(d)).replace('%', ''));
      assert.equal(await settle(async () => (await percent()) >= 20, true, 30000), true, 'the bar moves');
      assert.match(await text(page, '#view .meta-r'), /^[০-৯]+ \/ [০-৯]+টি ফাইল$/);
      await ref.stack.shot(page, 'import-progress');
      // A page that comes back while the books arrive finds the import, from its source.
      await page.reload();
      assert.equal(await settle(() => heading(page), 'বই আনা হচ্ছে…'), 'বই আনা হচ্ছে…');
      await page.click('#cancel');
      assert.equal(await settle(() => heading(page), 'বই আনা থেমে গেছে', 30000), 'বই আনা থেমে গেছে');
      assert.equal(await text(page, '#view .progress-card .sub'), 'বাতিল করা হয়েছে');
      assert.ok(await page.$('#again'), 'the import can be tried again');
      await page.click('#to-shelf');
    } finally {
      await lan.close();
    }
    assert.deepEqual((await ipc(other, 'library')).body.books, [], 'a cancelled import installs nothing');
  }));

  it('a computer without internet brings them from the folder', step(async () => {
    const page = ref.page;
    await page.goto(other.appUrl + '#import');
    // The drive chosen instead of the copy on it: the copy is found one level down.
    await page.fill('#share-source', path.dirname(dest));
    await page.click('#share-look');
    await page.locator('#view .share-list').waitFor();
    assert.deepEqual(await ticked(page), two.map((id) => [id, true]));
    assert.equal(await text(page, '#view .step .origin'), dest, 'the folder, in its own letters');
    assert.equal(await text(page, '#view .found-in'),
      `বেছে নেওয়া ফোল্ডারে বইয়ের তালিকা ছিল না; তার ভেতরের “${path.basename(dest)}” ফোল্ডারে পাওয়া গেছে, বইগুলো সেখান থেকেই আনা হবে।`);
    // The folder's covers, read for the page, as the chooser shows them.
    const covers = () => page.$$eval('#view .share-list .thumb-img',
      (els) => els.filter((el) => el.style.backgroundImage.startsWith('url("data:image/')).length);
    assert.equal(await settle(covers, two.length), two.length);
    assert.equal(await text(page, '#sum .sum b'), exported,
      'a computer without any book fetches what the export copied');
    await ref.stack.shot(page, 'import');

    await page.click('#import-go');
    // The progress screen as the job ends: the fill has reached the end.
    assert.equal(await settle(() => heading(page), 'বই আনা শেষ!', 120000), 'বই আনা শেষ!');
    await ref.stack.shot(page, 'import-done');
    await page.click('#to-shelf');
    assert.deepEqual(await settle(() => shelfIds(page), two), two);

    // The same chapters with the same hashes as on the first computer.
    const chapters = async (w) => Object.fromEntries((await ipc(w, 'library')).body.books.map((b) =>
      [b.id, b.chapters.map((c) => [c.key, c.hash])]));
    assert.deepEqual(await chapters(other), await chapters(web));
  }));

  it('a lesson opens on the second computer, byte for byte the first one\'s', step(async () => {
    const page = ref.page;
    const b = (await ipc(other, 'library')).body.books.find((x) => x.id === two[0]);
    await page.click(`#view .shelf [data-id="${b.id}"]`);
    const key = [...b.chapters].sort((x, y) => x.n - y.n)[0].key;
    const url = `${other.contentOrigin}/book/${key}/lesson/intro`;
    const [res] = await Promise.all([
      page.waitForResponse((r) => r.url() === url),
      page.click(`#view .chapters a[href="${url}"]`),
    ]);
    assert.equal(res.status(), 200);
    await page.locator('#ml-desktop-home').waitFor();
    await ref.stack.shot(page, 'lesson');
    // Each computer answers the lesson with its own content origin inside; the lesson's
    // other files are the same bytes.
    const asset = `/book/${key}/lesson/intro`;
    const a = await request(web.contentOrigin + asset);
    const c = await request(other.contentOrigin + asset);
    assert.equal(c.status, 200);
    assert.equal(c.text.split(other.contentOrigin).join('<origin>'), a.text.split(web.contentOrigin).join('<origin>'));
    assert.deepEqual(page.errors, []);
  }));
});
