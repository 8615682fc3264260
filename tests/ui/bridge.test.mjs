// The page's debug log: where a line goes before and after `info` has named the content
// base, and that a page interface which carries the lines itself keeps them from being
// posted twice.
import { it } from 'node:test';
import assert from 'node:assert/strict';

const posted = [];
globalThis.location = { href: 'app://pages/index.html#shelf' };
globalThis.window = new EventTarget();
globalThis.fetch = (url, init) => {
  posted.push([url, init.method, init.body]);
  return Promise.resolve({ ok: true });
};
let answers = {};
window.mirolanta = { invoke: (cmd) => Promise.resolve(answers[cmd]) };

const { dlog, invoke } = await import('../../ui/bridge.js');

function sent(fn) {
  posted.length = 0;
  fn();
  return posted.map(([url, method, body]) => `${method} ${url} ${body}`);
}

it('a line goes to the content base that info reports, the window scheme until then', async () => {
  assert.deepEqual(sent(() => dlog('first')),
    ['POST mirolanta://localhost/_log [ui] app://pages/index.html#shelf :: first']);

  // An answer without a content base, or another command's, leaves the address alone.
  const cases = [
    ['library', { content_base: 'http://elsewhere' }, 'mirolanta://localhost/_log'],
    ['info', null, 'mirolanta://localhost/_log'],
    ['info', { version: '1' }, 'mirolanta://localhost/_log'],
    ['info', { content_base: 'http://mirolanta.localhost' }, 'http://mirolanta.localhost/_log'],
    ['info', { content_base: 'mirolanta://localhost' }, 'mirolanta://localhost/_log'],
  ];
  for (const [cmd, answer, url] of cases) {
    answers = { [cmd]: answer };
    assert.deepEqual(await invoke(cmd, {}), answer);
    assert.deepEqual(sent(() => dlog('x')), [`POST ${url} [ui] app://pages/index.html#shelf :: x`],
      `${cmd} ${JSON.stringify(answer)}`);
  }
});

it('a page interface that takes the line and cancels it keeps it from being posted', () => {
  const heard = [];
  const listener = (e) => heard.push(e.detail);
  window.addEventListener('mirolanta-log', listener);
  assert.equal(sent(() => dlog('seen')).length, 1, 'a listener that only hears leaves the post');

  const carry = (e) => e.preventDefault();
  window.addEventListener('mirolanta-log', carry);
  assert.deepEqual(sent(() => dlog('carried')), []);
  assert.deepEqual(heard, ['[ui] app://pages/index.html#shelf :: seen', '[ui] app://pages/index.html#shelf :: carried']);
  window.removeEventListener('mirolanta-log', carry);
  window.removeEventListener('mirolanta-log', listener);
});

it('a failing post never disturbs the page', async () => {
  const saved = globalThis.fetch;
  try {
    globalThis.fetch = () => { throw new TypeError('scheme not supported'); };
    assert.doesNotThrow(() => dlog('a'));
    globalThis.fetch = () => Promise.reject(new TypeError('refused'));
    assert.doesNotThrow(() => dlog('b'));
    await new Promise((resolve) => setTimeout(resolve, 10));  // an unhandled rejection fails the run
  } finally {
    globalThis.fetch = saved;
  }
});
