// Where the student stopped: the chapters the shelf's card offers, the book page's
// marks, and the lesson addresses both build and read back.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import * as m from '../../ui/model.js';
import { continueView } from '../../ui/views/reading.js';

const ch = (key, title) => ({ key, n: 1, label: 'L', title, hash: 'h' });
const lib = { books: [
  { id: 'a', title: 'Book <A>', chapters: [ch('a1', 'One'), ch('a2', 'Two'), ch('a3', 'Three')] },
  { id: 'b', title: 'Book B', chapters: [ch('b1', 'Bee "one"')] },
] };
const rec = (book, chapter, at = '2025-01-05T10:00:00Z') => ({ book, chapter, at });
const info = { content_base: 'mirolanta://localhost' };

it('offers the last three opened chapters still installed, most recent first', () => {
  const opened = [rec('a', 'a2'), rec('gone', 'g1'), rec('b', 'b1'), rec('a', 'a9'), rec('a', 'a1'), rec('a', 'a3')];
  const cases = [
    [{ opened }, 3, ['a/a2', 'b/b1', 'a/a1']],
    [{ opened }, 10, ['a/a2', 'b/b1', 'a/a1', 'a/a3']],
    [{ opened: [] }, 3, []],
    [null, 3, []],
    [{}, 3, []],
  ];
  for (const [reading, n, want] of cases) {
    const got = m.recentChapters(reading, lib, n).map((r) => r.book.id + '/' + r.ch.key);
    assert.deepEqual(got, want, JSON.stringify(reading));
  }
  const [first] = m.recentChapters({ opened }, lib, 1);
  assert.equal(first.ch.title, 'Two');
  assert.equal(first.at, opened[0].at);
  assert.deepEqual([...m.openedKeys({ opened }, 'a')].sort(), ['a1', 'a2', 'a3', 'a9']);
  assert.deepEqual([...m.openedKeys(null, 'a')], []);
});

it('reads the chapter key back from a lesson address and from nothing else', () => {
  const cases = [
    [m.lessonUrl(info, 'class-9__math-c1'), 'class-9__math-c1'],
    ['mirolanta://localhost/book/k/lesson/intro', 'k'],
    ['mirolanta://localhost/book//lesson/intro', null],
    ['mirolanta://localhost/book/a/b/lesson/intro', null],
    ['mirolanta://localhost/book/k/lesson/other', null],
    ['http://elsewhere/book/k/lesson/intro', null],
    ['mirolanta://localhost/book/lesson/intro', null],
  ];
  for (const [href, key] of cases) assert.equal(m.lessonKey(info, href), key, href);
});

it('the card links each chapter to its lesson, with its texts escaped', () => {
  const reading = { opened: [rec('b', 'b1'), rec('a', 'a1')] };
  const out = String(continueView({ info, lib, reading }));
  assert.match(out, /<h2 id="cont-h">যেখানে থেমেছিলে<\/h2>/);
  const links = [...out.matchAll(/<a class="cont" href="([^"]*)" data-book="([^"]*)" data-key="([^"]*)">/g)]
    .map((x) => x.slice(1));
  assert.deepEqual(links, [
    ['mirolanta://localhost/book/b1/lesson/intro', 'b', 'b1'],
    ['mirolanta://localhost/book/a1/lesson/intro', 'a', 'a1'],
  ]);
  assert.ok(out.includes('<b>Bee &quot;one&quot;</b><small>Book B · ৫ জানুয়ারি ২০২৫</small>'), out);
  assert.ok(out.includes('Book &lt;A&gt;'));
  assert.equal(String(continueView({ info, lib, reading: { opened: [rec('gone', 'x')] } })), '');
});
