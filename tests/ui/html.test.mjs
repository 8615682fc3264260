// The markup template: outside text lands in markup only as text.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { html, raw, cssUrl, colour } from '../../ui/html.js';
import { firstThree } from '../../ui/format.js';

it('escapes every interpolation unless it is marked as markup', () => {
  const evil = '"><img src=x onerror=alert(1)>&';
  const cases = [
    [html`<a title="${evil}">${evil}</a>`, '<a title="&quot;&gt;&lt;img src=x onerror=alert(1)&gt;&amp;">&quot;&gt;&lt;img src=x onerror=alert(1)&gt;&amp;</a>'],
    [html`<b>${raw('<i>x</i>')}</b>`, '<b><i>x</i></b>'],
    [html`<ul>${['<a>', html`<li>${'<b>'}</li>`, ['&', null]]}</ul>`, '<ul>&lt;a&gt;<li>&lt;b&gt;</li>&amp;</ul>'],
    [html`[${null}|${undefined}|${false}|${true}|${0}|${12.5}]`, '[||false|true|0|12.5]'],
    [html`<p>${"it's"}</p>`, "<p>it's</p>"],
    [html`${html`${html`${'<deep>'}`}`}`, '&lt;deep&gt;'],
  ];
  for (const [got, want] of cases) assert.equal(String(got), want);
});

it('CSS values from outside data cannot leave their property', () => {
  assert.equal(cssUrl('/a".png\\x\n'), 'url("/a\\22 .png\\5c x\\a ")');
  const colours = [['#0f766e', '#0f766e'], ['rgb(1, 2, 3)', 'rgb(1, 2, 3)'], ['red;background:url(x)', '#0f766e'],
    ['"', '#0f766e'], [null, '#0f766e'], [12, '#0f766e']];
  for (const [c, want] of colours) assert.equal(colour(c), want, String(c));
});

it('lists the first three titles and counts the rest', () => {
  const cases = [
    [[], 'টি', ''],
    [['a', 'b', 'c'], 'টি', 'a, b, c'],
    [['a', 'b', 'c', 'd', 'e'], 'টি', 'a, b, c আর ২টি'],
    [Array.from({ length: 15 }, (_, i) => `t${i}`), 'টি বই', 't0, t1, t2 আর ১২টি বই'],
  ];
  for (const [titles, unit, want] of cases) assert.equal(firstThree(titles, unit), want);
});
