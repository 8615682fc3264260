'use strict';
// Runs the real pieces side by side for one suite: the demo content server, the
// browser-mode application pointed at it, and a headless Debian Chromium. Every
// process it starts is stopped in `stop()`, and a small watcher ends them too if
// the test runner itself is killed, so no suite leaves anything running.

const { spawn } = require('node:child_process');
const http = require('node:http');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const WEB = process.env.MIROLANTA_WEB;
const DEMO = process.env.MIROLANTA_DEMO_SERVER;
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const ARTIFACTS = process.env.E2E_ARTIFACTS || path.join(__dirname, 'artifacts');

const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

function requireBinaries() {
  const missing = [];
  if (!WEB || !fs.existsSync(WEB)) missing.push(`MIROLANTA_WEB (${WEB || 'unset'})`);
  if (!DEMO || !fs.existsSync(DEMO)) missing.push(`MIROLANTA_DEMO_SERVER (${DEMO || 'unset'})`);
  if (missing.length) throw new Error('missing program: ' + missing.join(', '));
}

// Ends `pid` once this runner is gone, whatever way it went.
function watchOver(pid) {
  const script = `while kill -0 ${process.pid} 2>/dev/null; do sleep 1; done; ` +
                 `kill -TERM ${pid} 2>/dev/null; sleep 2; kill -KILL ${pid} 2>/dev/null`;
  const w = spawn('/bin/sh', ['-c', script], { detached: true, stdio: 'ignore' });
  w.unref();
  return w;
}

// A child process whose standard output is scanned for its ready lines and whose
// output is kept in a log file beside the screenshots.
function startProcess(name, bin, args, env, readyPatterns, logDir) {
  return new Promise((resolve, reject) => {
    const log = fs.createWriteStream(path.join(logDir, `${name}.log`), { flags: 'a' });
    const proc = spawn(bin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const watcher = watchOver(proc.pid);
    const found = {};
    let out = '';
    let tail = '';
    let settled = false;
    const timer = setTimeout(() => fail(new Error(`${name}: no ready line within 20 s`)), 20000);
    function fail(err) {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      try { proc.kill('SIGKILL'); } catch {}
      reject(new Error(`${err.message}\n--- ${name} output ---\n${tail.slice(-3000)}`));
    }
    proc.stdout.on('data', (d) => {
      const s = d.toString();
      log.write(s);
      tail += s;
      out += s;
      let nl;
      while ((nl = out.indexOf('\n')) >= 0) {
        const line = out.slice(0, nl).trim();
        out = out.slice(nl + 1);
        for (const [key, re] of Object.entries(readyPatterns)) {
          const m = re.exec(line);
          if (m && !(key in found)) found[key] = m[1];
        }
      }
      if (!settled && Object.keys(readyPatterns).every((k) => k in found)) {
        settled = true;
        clearTimeout(timer);
        resolve(handle);
      }
    });
    proc.stderr.on('data', (d) => { log.write(d); tail += d.toString(); tail = tail.slice(-20000); });
    proc.on('error', (e) => fail(e));
    const exited = new Promise((r) => proc.on('exit', (code, sig) => { log.end(); r({ code, sig }); }));
    exited.then(({ code, sig }) => fail(new Error(`${name} exited (${code ?? sig}) before it was ready`)));
    const handle = {
      name, proc, found, exited,
      output: () => tail,
      async stop() {
        if (proc.exitCode === null && proc.signalCode === null) {
          proc.kill('SIGTERM');
          const t = setTimeout(() => proc.kill('SIGKILL'), 5000);
          await exited;
          clearTimeout(t);
        }
        try { process.kill(watcher.pid, 'SIGKILL'); } catch {}
      },
    };
  });
}

// The suite's whole setting. `suite` names its temporary data home and its logs.
async function createStack(suite) {
  requireBinaries();
  const artifacts = path.join(ARTIFACTS, suite);
  fs.rmSync(artifacts, { recursive: true, force: true });
  fs.mkdirSync(artifacts, { recursive: true });
  const home = fs.mkdtempSync(path.join(os.tmpdir(), `mirolanta-e2e-${suite}-`));
  const stack = { suite, artifacts, home, dataHome: path.join(home, 'data'), procs: [], browser: null };
  fs.mkdirSync(stack.dataHome);

  // The demo content server; `args` such as ['--publish-update'], `port` to come back
  // on the origin the application already uses.
  stack.startDemo = async ({ args = [], port = 0 } = {}) => {
    const p = await startProcess('demo', DEMO, ['--port', String(port), ...args],
      { ...process.env }, { origin: /^origin:\s*(http:\/\/\S+)/ }, artifacts);
    stack.procs.push(p);
    const origin = p.found.origin.replace(/\/+$/, '');
    return { ...p, origin, port: Number(new URL(origin).port) };
  };

  // The browser-mode application with its data under this suite's own data home, or
  // under `dataHome` for a second computer; `env`, more of its environment (a setting).
  stack.startWeb = async ({ server, dataHome = stack.dataHome, env: more = {} }) => {
    // The data directory named outright as well: the Windows build (under Wine) has no XDG.
    const env = { ...process.env, XDG_DATA_HOME: dataHome, MIROLANTA_SERVER: server, HOME: home,
                  MIROLANTA_DATA_DIR: path.join(dataHome, 'org.mirolanta.desktop'), ...more };
    const p = await startProcess('web', WEB, ['--port', '0', '--content-port', '0'], env,
      { app: /^app:\s*(http:\/\/\S+)/, content: /^content:\s*(http:\/\/\S+)/ }, artifacts);
    stack.procs.push(p);
    const appUrl = p.found.app;
    const u = new URL(appUrl);
    return { ...p, appUrl, appOrigin: u.origin, token: u.searchParams.get('token'),
             contentOrigin: p.found.content.replace(/\/+$/, '') };
  };

  stack.browser = null;
  stack.newPage = async () => {
    if (!stack.browser) {
      stack.browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
    }
    const context = await stack.browser.newContext({ viewport: { width: 1280, height: 860 }, locale: 'bn-BD' });
    const page = await context.newPage();
    page.setDefaultTimeout(20000);
    page.errors = [];
    page.on('pageerror', (e) => {
      page.errors.push(e.message);
      fs.appendFileSync(path.join(artifacts, 'page-errors.log'), `${page.url()} :: ${e.stack || e}\n`);
    });
    return page;
  };

  stack.shot = async (page, name) => {
    await page.evaluate(() => document.fonts && document.fonts.ready).catch(() => {});
    await page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
  };

  stack.stop = async () => {
    if (stack.browser) await stack.browser.close().catch(() => {});
    for (const p of stack.procs.reverse()) await p.stop().catch(() => {});
    fs.rmSync(home, { recursive: true, force: true });
  };
  return stack;
}

// One HTTP request on a connection of its own that closes with the answer, so that
// no idle connection of the tests keeps a server from stopping promptly.
function request(url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : Buffer.from(body);
    const req = http.request(url, {
      method, agent: false,
      headers: { connection: 'close', ...(data ? { 'content-length': data.length } : {}), ...headers },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.setTimeout(30000, () => req.destroy(new Error(`${method} ${url}: no answer within 30 s`)));
    req.end(data);
  });
}

// A call of the application's command bridge from outside the browser, as the
// page-interface script makes it.
async function ipc(web, command, args = {}, headers = {}) {
  const res = await request(`${web.appOrigin}/_ipc/${command}`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'x-mirolanta-token': web.token, ...headers },
    body: JSON.stringify(args),
  });
  let body = res.text;
  try { body = JSON.parse(res.text); } catch {}
  return { status: res.status, body };
}

async function control(demo, what) {
  const res = await request(`${demo.origin}/_control/${what}`, { method: 'POST', body: '' });
  if (res.status !== 200) throw new Error(`demo control ${what}: ${res.status}`);
}

async function getJson(url) {
  const res = await request(url);
  if (res.status !== 200) throw new Error(`${url}: ${res.status}`);
  return JSON.parse(res.text);
}

// A pass-through proxy in front of `upstream` that a test can make misbehave:
// `intercept(req)` answers with nothing to pass the request on, 'drop' to cut the
// connection, 'corrupt' to pass the answer on with its first byte changed (same
// length), or a function (req, res) that answers the request itself.
function startGate(upstream, intercept) {
  const gate = {};
  const server = http.createServer((req, res) => {
    const how = intercept(req);
    if (how === 'drop') {
      req.socket.destroy();
      return;
    }
    if (typeof how === 'function') {
      req.resume();
      how(req, res);
      return;
    }
    const up = http.request(upstream + req.url, {
      method: req.method, agent: false, headers: { ...req.headers, host: new URL(upstream).host },
    }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      if (how !== 'corrupt') {
        answer.pipe(res);
        return;
      }
      const chunks = [];
      answer.on('data', (c) => chunks.push(c));
      answer.on('end', () => {
        const body = Buffer.concat(chunks);
        if (body.length) body[0] ^= 0xff;
        res.end(body);
      });
    });
    up.on('error', () => res.destroy());
    req.pipe(up);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    gate.origin = `http://127.0.0.1:${server.address().port}`;
    gate.close = () => new Promise((r) => { server.closeAllConnections(); server.close(() => r()); });
    resolve(gate);
  }));
}

// A gate's `intercept` that breaks what `current()` names: null for nothing, or
// { match(url), how: 'drop' | 'corrupt' | <status number> }, a status answered with a
// short text body.
function faultIntercept(current) {
  return (req) => {
    const fault = current();
    if (!fault || !fault.match(req.url)) return null;
    if (typeof fault.how !== 'number') return fault.how;
    const status = fault.how;
    return (_, res) => {
      res.writeHead(status, { 'content-type': 'text/plain', 'content-length': 4 });
      res.end('nope');
    };
  };
}

// The one plain sentence the page says above each kind of failure, written apart from
// the page's own table so that both have to agree.
const SENTENCE = {
  network: 'ইন্টারনেট সংযোগ পাওয়া যায়নি। সংযোগ ঠিক আছে কি না দেখে আবার চেষ্টা করো।',
  server: 'বইয়ের সার্ভারে এখন সমস্যা হচ্ছে। একটু পরে আবার চেষ্টা করো।',
  missing: 'এই বই বা অধ্যায়টি এখন সার্ভারে নেই।',
  damaged: 'একটি ফাইল ঠিকমতো আসেনি। আবার চেষ্টা করলে শুধু সেটিই আবার নামানো হবে।',
  storage: 'কম্পিউটারে জায়গা নেই বা লেখা যাচ্ছে না। কিছু বই মুছে জায়গা করো।',
};

// Waits until `read()` gives `expected` (compared as JSON), then returns it; on
// timeout returns the last value read, so the assertion that follows shows it.
async function settle(read, expected, ms = 10000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try { last = await read(); } catch (e) { last = `<${e.message.split('\n')[0]}>`; }
    if (JSON.stringify(last) === JSON.stringify(expected) || Date.now() > end) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The trimmed text of the first element matching `selector`, or null.
function text(page, selector) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    return el ? el.textContent.replace(/\s+/g, ' ').trim() : null;
  }, selector);
}

// Steps of one journey depend on the steps before them: after a failure the
// rest are skipped instead of failing for the same reason again.
function journey(stackRef) {
  let broken = null;
  return (fn, shotName) => async (t) => {
    if (broken) return t.skip(`an earlier step failed: ${broken}`);
    try {
      await fn(t);
    } catch (e) {
      broken = t.name;
      const page = stackRef.page;
      if (page && stackRef.stack) {
        await stackRef.stack.shot(page, `FAILED-${t.name.replace(/[^\w-]+/g, '_')}`).catch(() => {});
      }
      throw e;
    }
  };
}

// Reference formatting, written apart from the page's own helpers so that both
// have to agree: Bengali digits and decimal sizes.
const BN = '০১২৩৪৫৬৭৮৯';
const bn = (v) => String(v).replace(/[0-9]/g, (d) => BN[d]);
function size(b) {
  if (b >= 1e9) return bn((b / 1e9).toFixed(2)) + ' GB';
  if (b >= 1e6) return bn((b / 1e6).toFixed(1)) + ' MB';
  return bn(Math.max(1, Math.round(b / 1e3))) + ' KB';
}
const MONTHS = ['জানুয়ারি', 'ফেব্রুয়ারি', 'মার্চ', 'এপ্রিল', 'মে', 'জুন', 'জুলাই', 'আগস্ট',
  'সেপ্টেম্বর', 'অক্টোবর', 'নভেম্বর', 'ডিসেম্বর'];
function date(iso) {
  if (!iso) return '';
  const d = new Date(iso);
  return `${bn(d.getDate())} ${MONTHS[d.getMonth()]} ${bn(d.getFullYear())}`;
}

module.exports = { createStack, startGate, faultIntercept, SENTENCE, request, ipc, control, getJson, journey, settle, text, bn, size, date, ARTIFACTS };
