'use strict';
// A download on a slow link: the progress screen shows its speed and time left, a page
// reload finds the running job again (and its cancel still works), the free space is
// on the chooser, and a job cut short, even by a killed process, is offered again at
// the next start until it is finished.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { createStack, journey, settle, text, control, ipc } = require('./harness');

const heading = (page) => text(page, '#view .progress-card h1');

describe('downloads on a slow link', { timeout: 400000 }, () => {
  const ref = {};
  const step = journey(ref);
  let demo, web, title;

  before(async () => {
    ref.stack = await createStack('progress');
    demo = await ref.stack.startDemo();
    web = await ref.stack.startWeb({ server: demo.origin });
    ref.page = await ref.stack.newPage();
  });
  after(async () => { if (ref.stack) await ref.stack.stop(); });

  // Ticks the first book of the chooser's first class and starts its download.
  async function startFirstBook(page) {
    await page.goto(web.appUrl + '#download');
    const pick = page.locator('#view .list .pick').filter({ has: page.locator('input[type=checkbox]') }).first();
    title = (await pick.locator('.t b').textContent()).replace(/\s*English$/, '').trim();
    await pick.locator('input[type=checkbox]').check();
    const free = await text(page, '.bar-bottom .free');
    assert.match(free, /^ফাঁকা জায়গা [০-৯.]+ (KB|MB|GB)$/);
    await page.click('#go');
  }

  it('the running job shows its speed and time left', step(async () => {
    const page = ref.page;
    await control(demo, 'delay?ms=2000');
    await startFirstBook(page);
    const speed = await settle(async () => /^[০-৯.]+ (KB|MB|GB)\/s · বাকি প্রায় [০-৯]+ (সেকেন্ড|মিনিট)/.test(
      await text(page, '#view .progress-card .speed') || ''), true, 30000);
    assert.equal(speed, true, `speed line: ${await text(page, '#view .progress-card .speed')}`);
    await ref.stack.shot(page, 'progress-speed');
  }));

  it('a reload during the job shows it again, and its cancel works', step(async () => {
    const page = ref.page;
    await page.reload();
    assert.equal(await settle(() => heading(page), 'ডাউনলোড হচ্ছে…'), 'ডাউনলোড হচ্ছে…');
    assert.equal(await page.evaluate(() => location.hash), '#progress');
    assert.equal(await text(page, '#view .progress-card .sub'), title);
    await page.click('#cancel');
    assert.equal(await settle(() => heading(page), 'ডাউনলোড থেমে গেছে', 30000), 'ডাউনলোড থেমে গেছে');
    assert.equal(await text(page, '#view .progress-card .sub'), 'বাতিল করা হয়েছে');
  }));

  it('a job killed mid-way is offered after a restart, and finishing it clears the offer', step(async () => {
    const page = ref.page;
    await page.click('#again');
    assert.equal(await settle(() => heading(page), 'ডাউনলোড হচ্ছে…'), 'ডাউনলোড হচ্ছে…');
    // The process ends without a chance to tidy anything.
    web.proc.kill('SIGKILL');
    await web.exited;
    web = await ref.stack.startWeb({ server: demo.origin });
    await control(demo, 'delay?ms=0');

    await page.goto(web.appUrl);
    assert.equal(await settle(() => text(page, '#view .pending b'), 'আগের ডাউনলোড শেষ হয়নি'), 'আগের ডাউনলোড শেষ হয়নি');
    assert.equal(await text(page, '#view .pending .txt span'), title);
    assert.equal(await text(page, '#resume'), 'বাকিটা ডাউনলোড করো');
    assert.equal(await text(page, '#forget'), 'বাদ দাও');
    await ref.stack.shot(page, 'pending-card');

    await page.click('#resume');
    assert.equal(await settle(() => heading(page), 'ডাউনলোড শেষ!', 60000), 'ডাউনলোড শেষ!');
    assert.equal((await ipc(web, 'info')).body.pending, null);
    await page.click('#to-shelf');
    assert.equal(await settle(async () => (await page.$$('#view .pending')).length, 0), 0);
  }));

  it('a damaged library file is kept aside, the shelf says so and offers the books on disk again', step(async () => {
    const page = ref.page;
    const dataDir = (await ipc(web, 'info')).body.data_dir;
    await web.stop();
    const damaged = '{"books":{"x":';
    fs.writeFileSync(path.join(dataDir, 'state.json'), damaged);
    web = await ref.stack.startWeb({ server: demo.origin });

    await page.goto(web.appUrl + '#shelf');
    await page.waitForSelector('#view .notice');
    assert.match(await text(page, '#view .notice'),
      /^তোমার বইয়ের তালিকার ফাইলটি নষ্ট হয়ে গিয়েছিল, আর এর কোনো ভালো কপি পাওয়া যায়নি। কম্পিউটারে যে বইগুলো পাওয়া গেছে/);
    assert.equal(await text(page, '#view .pending .txt span'), title);
    const kept = fs.readdirSync(dataDir).filter((n) => n.startsWith('state.json.damaged-'));
    assert.equal(kept.length, 1, kept.join());
    assert.equal(fs.readFileSync(path.join(dataDir, kept[0]), 'utf8'), damaged);
    await ref.stack.shot(page, 'damaged-library');

    // Named chapter by chapter, the plan finishes as an update; its files are all there.
    await page.click('#resume');
    assert.equal(await settle(() => heading(page), 'হালনাগাদ শেষ!', 60000), 'হালনাগাদ শেষ!');
    const lib = (await ipc(web, 'library')).body;
    assert.deepEqual(lib.books.map((b) => b.title), [title]);
    assert.deepEqual(fs.readdirSync(dataDir).filter((n) => n.startsWith('state.json.damaged-')), kept);

    // The notice stays on the shelf until the student has read it.
    await page.click('#to-shelf');
    await page.waitForSelector('#view .notice');
    await page.click('#view .notice-ok button');
    assert.equal(await settle(async () => (await page.$$('#view .notice')).length, 0), 0);
  }));
});
