// The page modules' import graph: no loop, screens reached through the router's table
// alone, and each view's event actions handed to the page by the entry alone. The graph
// is read from the static `import … from` and `export … from` statements of ui/**/*.js.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

const UI = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../ui');
const ENTRY = 'app.js';

// Every .js file under `dir`, by its path relative to `dir` ('views/shelf.js').
function readTree(dir) {
  const files = {};
  (function walk(sub) {
    for (const e of fs.readdirSync(path.join(dir, sub), { withFileTypes: true })) {
      const rel = sub ? sub + '/' + e.name : e.name;
      if (e.isDirectory()) walk(rel);
      else if (e.name.endsWith('.js')) files[rel] = fs.readFileSync(path.join(dir, rel), 'utf8');
    }
  })('');
  return files;
}

// The static imports of a module's source: each with its specifier and what it binds
// ('*' for a namespace, else the imported names). A statement starts a line; a dynamic
// `import(…)` is no edge of the graph.
function importsOf(source) {
  const out = [];
  const re = /^[ \t]*(?:import|export)\b([^'"`;]*?)\bfrom\s*['"]([^'"]+)['"]|^[ \t]*import\s*['"]([^'"]+)['"]/gm;
  for (const m of source.matchAll(re)) {
    if (m[3]) { out.push({ specifier: m[3], names: [] }); continue; }
    const clause = m[1];
    const names = [];
    if (/\*/.test(clause)) names.push('*');
    const braces = clause.match(/\{([^}]*)\}/);
    if (braces) {
      for (const part of braces[1].split(',')) {
        const name = part.trim().split(/\s+as\s+/)[0];
        if (name) names.push(name);
      }
    }
    out.push({ specifier: m[2], names });
  }
  return out;
}

// `specifier` as imported by module `from`, relative to the tree's root.
function resolve(from, specifier) {
  return path.posix.normalize(path.posix.join(path.posix.dirname(from), specifier));
}

// The screen modules: those whose functions the entry hands to the router's table
// (`setScreens({ name: ns.render, … })` over `import * as ns from …`).
function screensOf(files) {
  const entry = files[ENTRY] || '';
  const table = entry.match(/setScreens\(\{([^}]*)\}\)/);
  if (!table) return null;
  const spaces = new Map();
  for (const m of entry.matchAll(/import\s*\*\s*as\s+(\w+)\s+from\s*['"]([^'"]+)['"]/g)) {
    spaces.set(m[1], resolve(ENTRY, m[2]));
  }
  const screens = new Set();
  for (const m of table[1].matchAll(/\w+\s*:\s*(\w+)\.\w+/g)) {
    if (spaces.has(m[1])) screens.add(spaces.get(m[1]));
  }
  return screens;
}

// One loop of the graph as a path that ends where it starts, or null.
function findCycle(graph) {
  const state = new Map();  // 1 on the path being walked, 2 done
  const trail = [];
  function visit(n) {
    state.set(n, 1);
    trail.push(n);
    for (const next of graph.get(n) || []) {
      if (state.get(next) === 1) return trail.slice(trail.indexOf(next)).concat(next);
      if (!state.has(next)) {
        const found = visit(next);
        if (found) return found;
      }
    }
    trail.pop();
    state.set(n, 2);
    return null;
  }
  for (const n of [...graph.keys()].sort()) {
    if (!state.has(n)) {
      const found = visit(n);
      if (found) return found;
    }
  }
  return null;
}

// What is wrong with the modules `files` ({ path: source }), one sentence each.
function problems(files) {
  const out = [];
  const graph = new Map();
  const screens = screensOf(files);
  if (!screens || !screens.size) out.push(`${ENTRY} hands no screen to setScreens`);
  for (const [from, source] of Object.entries(files)) {
    const edges = new Set();
    for (const { specifier, names } of importsOf(source)) {
      const to = resolve(from, specifier);
      if (!(to in files)) {
        out.push(`${from} imports ${specifier}, which is no module here`);
        continue;
      }
      edges.add(to);
      if (from === ENTRY || !to.startsWith('views/')) continue;
      if (screens && screens.has(to)) out.push(`${from} imports the screen ${to}`);
      if (names.includes('*') || names.includes('actions')) out.push(`${from} takes the actions of ${to}`);
    }
    graph.set(from, [...edges].sort());
  }
  const loop = findCycle(graph);
  if (loop) out.push('import loop: ' + loop.join(' -> '));
  return out;
}

it('the page modules import without a loop, screens and actions reaching only the entry', () => {
  const files = readTree(UI);
  assert.ok(files[ENTRY] && files['jobs.js'] && files['views/cards.js'], Object.keys(files).join(' '));
  assert.deepEqual(problems(files), []);
  // The screens found are the router's: a table that could not be read checks nothing.
  assert.deepEqual([...screensOf(files)].sort(),
    ['views/book.js', 'views/chooser.js', 'views/progress.js', 'views/share.js', 'views/shelf.js']);
});

it('finds each kind of fault in a small tree', () => {
  const entry = `import * as a from './views/a.js';\nimport * as b from './views/b.js';\n` +
    `setScreens({\n  a: a.render,\n  b: b.render,\n});\ndelegate([...a.actions, ...b.actions]);\n`;
  const base = {
    'app.js': entry,
    'jobs.js': `import { S } from './store.js';\n`,
    'store.js': `export const S = {};\n`,
    'views/a.js': `import { cardHtml } from './cards.js';\nimport { startJob } from '../jobs.js';\n`,
    'views/b.js': `import {\n  cardHtml,\n} from './cards.js';\n// import { x } from './a.js'; is a comment\n` +
      "const t = html`import nothing from './a.js'`;\nimport('./a.js');\n",
    'views/cards.js': `export function cardHtml() {}\n`,
    'views/part.js': `import { pieceView } from './cards.js';\nexport const actions = [];\n`,
  };
  const cases = [
    [{}, []],
    [{ 'jobs.js': `import { S } from './store.js';\nimport { render } from './views/a.js';\n` },
      ['jobs.js imports the screen views/a.js', 'import loop: views/a.js -> jobs.js -> views/a.js']],
    [{ 'views/b.js': `export { render } from './a.js';\n` }, ['views/b.js imports the screen views/a.js']],
    [{ 'views/a.js': `import * as part from './part.js';\n` }, ['views/a.js takes the actions of views/part.js']],
    [{ 'views/a.js': `import { actions as more } from './part.js';\n` }, ['views/a.js takes the actions of views/part.js']],
    [{ 'store.js': `import '../jobs.js';\n` }, ['store.js imports ../jobs.js, which is no module here']],
    [{ 'store.js': `import './jobs.js';\n` }, ['import loop: jobs.js -> store.js -> jobs.js']],
    [{ 'views/cards.js': `import { cardHtml } from "./cards.js";\n` }, ['import loop: views/cards.js -> views/cards.js']],
    [{ 'app.js': entry.replace(/setScreens/, 'route') }, ['app.js hands no screen to setScreens']],
  ];
  for (const [change, want] of cases) {
    assert.deepEqual(problems({ ...base, ...change }), want, JSON.stringify(change));
  }
});
