'use strict';
// The shell page: one classic script that draws every screen of the application into
// #view. It reaches the native side only through window.mirolanta (invoke/listen).

/* ---------- page state ---------- */

var S = {
  info: null,
  manifest: null,
  online: false,
  error: null,
  lib: { books: [] },
  cls: null,
  q: '',
  picked: new Set(),
  progress: null,
  dismissed: false,
};

var MONTHS = ['জানুয়ারি', 'ফেব্রুয়ারি', 'মার্চ', 'এপ্রিল', 'মে', 'জুন', 'জুলাই', 'আগস্ট',
  'সেপ্টেম্বর', 'অক্টোবর', 'নভেম্বর', 'ডিসেম্বর'];

function svg(body, view, cls) {
  return '<svg class="ic' + (cls ? ' ' + cls : '') + '" width="1.2em" height="1.2em" viewBox="' +
    (view || '0 0 24 24') + '" aria-hidden="true" focusable="false">' + body + '</svg>';
}

var ICON = {
  check: svg('<circle cx="12" cy="12" r="11" fill="#0f766e"/>' +
    '<path d="M6.8 12.4l3.4 3.4 7-7.4" fill="none" stroke="#fff" stroke-width="2.6" stroke-linecap="round" stroke-linejoin="round"/>'),
  down: svg('<path d="M12 3.5v11.5M6.8 10.2L12 15.4l5.2-5.2M4.5 20h15" fill="none" stroke="currentColor" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round"/>'),
  spark: svg('<circle cx="12" cy="12" r="11" fill="#ffd43b"/>' +
    '<path d="M12 6.2v7.4" stroke="#23201c" stroke-width="2.6" stroke-linecap="round"/><circle cx="12" cy="17.4" r="1.6" fill="#23201c"/>'),
  shelf: svg('<rect x="5" y="11" width="8" height="34" rx="2" fill="#38bdf8"/>' +
    '<rect x="14" y="6" width="9" height="39" rx="2" fill="#fb923c"/>' +
    '<rect x="24" y="14" width="8" height="31" rx="2" fill="#0f766e"/>' +
    '<rect x="34" y="9" width="8" height="36" rx="2" fill="#be123c" transform="rotate(8 38 45)"/>' +
    '<rect x="2" y="45" width="44" height="5" rx="2" fill="#8a5a2c"/>', '0 0 48 52'),
  cloud: svg('<path d="M15 38h30a10 10 0 0 0 1-19.9A14 14 0 0 0 19 15a11.5 11.5 0 0 0-4 23z" fill="#d7f0ec" stroke="#0f766e" stroke-width="2"/>' +
    '<path d="M32 18v17M25 28l7 7 7-7" fill="none" stroke="#0f766e" stroke-width="3.6" stroke-linecap="round" stroke-linejoin="round"/>', '0 0 64 48', 'big'),
  party: svg('<circle cx="24" cy="24" r="22" fill="#2fd6bd"/>' +
    '<path d="M14 24.5l7 7 13.5-14" fill="none" stroke="#fff" stroke-width="4.5" stroke-linecap="round" stroke-linejoin="round"/>', '0 0 48 48', 'big'),
  read: svg('<path d="M9 5.5l6.5 6.5L9 18.5" fill="none" stroke="currentColor" stroke-width="2.6" stroke-linecap="round" stroke-linejoin="round"/>'),
};

/* ---------- bridge and debug log ---------- */

// Posts one debug line to the native side; the answer, and any failure, are ignored.
function dlog(msg) {
  var body = '[ui] ' + location.href + ' :: ' + msg;
  try {
    var url = navigator.userAgent.indexOf('Windows') >= 0
      ? 'http://mirolanta.localhost/_log' : 'mirolanta://localhost/_log';
    fetch(url, { method: 'POST', body: body }).catch(function () {});
  } catch (e) { /* logging never disturbs the page */ }
  try {
    var base = S.info && S.info.content_base;
    if (typeof base === 'string' && base.indexOf('http://127.0.0.1') === 0) {
      fetch(base + '/_log', { method: 'POST', body: body, mode: 'no-cors' }).catch(function () {});
    }
  } catch (e) { /* as above */ }
}

window.addEventListener('error', function (e) {
  dlog('error ' + e.message + ' @' + e.filename + ':' + e.lineno);
});
window.addEventListener('unhandledrejection', function (e) {
  var r = e.reason;
  dlog('rejection ' + ((r && r.stack) || r));
});

// Calls a native command; resolves with its JSON result, rejects with its error text.
function invoke(cmd, args) {
  dlog('invoke ' + cmd);
  return new Promise(function (resolve) {
    resolve(window.mirolanta.invoke(cmd, args || {}));
  }).then(function (r) {
    dlog('ok ' + cmd);
    return r;
  }, function (e) {
    dlog('fail ' + cmd + ' ' + e);
    throw e;
  });
}

function listen(event, handler) {
  window.mirolanta.listen(event, handler);
}

function errText(e) {
  if (typeof e === 'string') return e;
  return (e && e.message) || String(e);
}

/* ---------- formatting helpers ---------- */

function bn(v) {
  return String(v).replace(/[0-9]/g, function (d) { return '০১২৩৪৫৬৭৮৯'[d]; });
}

function esc(v) {
  return (v == null ? '' : String(v))
    .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

// Decimal units: 1 KB = 1000 bytes; never less than 1 KB.
function size(bytes) {
  var b = Number(bytes) || 0;
  if (b >= 1e9) return bn((b / 1e9).toFixed(2)) + ' GB';
  if (b >= 1e6) return bn((b / 1e6).toFixed(1)) + ' MB';
  return bn(Math.max(1, Math.round(b / 1e3))) + ' KB';
}

function date(iso) {
  if (!iso) return '';
  var d = new Date(iso);
  if (isNaN(d.getTime())) return '';
  return bn(d.getDate()) + ' ' + MONTHS[d.getMonth()] + ' ' + bn(String(d.getFullYear()).padStart(4, '0'));
}

/* ---------- catalogue and library helpers ---------- */

function mBooks() {
  var out = [];
  var classes = S.manifest && S.manifest.classes;
  if (!Array.isArray(classes)) return out;
  classes.forEach(function (c) {
    (c.books || []).forEach(function (b, i) {
      out.push(Object.assign({}, b, { cls: c, order: i }));
    });
  });
  return out;
}

function mBook(id) {
  return mBooks().find(function (b) { return b.id === id; });
}

function libBook(id) {
  return S.lib.books.find(function (b) { return b.id === id; });
}

// A cover is never loaded from the network while offline.
function coverUrl(book, local) {
  if (!book || !book.cover || !S.info) return undefined;
  if (local) return S.info.content_base + book.cover;
  return S.online ? S.info.server + book.cover : undefined;
}

function isEn(book) {
  var id = String(book.id);
  return id === 'english' || id.endsWith('__english') || id.endsWith('-en');
}

function sharedOutdated() {
  if (!S.manifest || !S.lib.books.length) return false;
  var shared = S.manifest.shared || {};
  return S.lib.shared_hash !== shared.hash;
}

/* ---------- drawing helpers (private to the page) ---------- */

function byId(id) { return document.getElementById(id); }

function draw(html) { byId('view').innerHTML = html; }

// A CSS colour from outside data, or the default when it is not a plain colour token.
function colour(c) {
  return typeof c === 'string' && /^[#\w(),.%\s-]+$/.test(c) ? c : '#0f766e';
}

function cssUrl(u) {
  return 'url("' + String(u).replace(/["\\\n\r]/g, function (ch) {
    return '\\' + ch.charCodeAt(0).toString(16) + ' ';
  }) + '")';
}

// The local cover of an installed book, or its title on a block of the book's colour.
function coverHtml(book, badge) {
  var url = coverUrl(book, true);
  if (url) {
    return '<span class="cover" style="background-image:' + esc(cssUrl(url)) + '">' + (badge || '') + '</span>';
  }
  return '<span class="cover blank" style="background-color:' + esc(colour(book.color)) + '">' +
    (badge || '') + '<span class="blank-t">' + esc(book.title) + '</span></span>';
}

/* ---------- modal ---------- */

function openModal(html) {
  var m = byId('modal');
  m.innerHTML = html;
  m.hidden = false;
  byId('modal-bg').hidden = false;
  var first = m.querySelector('button:not([disabled]), input:not([disabled])');
  if (first) first.focus();
}

function closeModal() {
  byId('modal').hidden = true;
  byId('modal-bg').hidden = true;
}

byId('modal-bg').addEventListener('click', closeModal);
document.addEventListener('keydown', function (e) {
  if (e.key === 'Escape' && !byId('modal').hidden) closeModal();
});

/* ---------- start-up and router ---------- */

// The text of a failed `info` or `library` call at the last refresh, or null. The
// shelf shows it, because a library that could not be read is not an empty one.
var loadError = null;

// Fetches what the screens read. It never rejects: a failed call leaves the value
// it would have set as it was and leaves its text where a screen shows it, so the
// installed books stay readable whatever the network answers. A catalogue that
// cannot be had (a login page answering HTML instead of the catalogue fails
// `manifest` with "bad manifest: …") reads like the content server being offline.
async function refresh() {
  var home = location.origin && location.origin !== 'null'
    ? location.origin + location.pathname : location.href.replace(/[?#].*$/, '');
  var failed = null;
  function keep(e) {
    if (failed == null) failed = errText(e);
    return null;
  }
  var both = await Promise.all([invoke('info', { home: home }).catch(keep), invoke('library', {}).catch(keep)]);
  if (both[0]) S.info = both[0];
  if (both[1]) S.lib = both[1];
  loadError = failed;
  var r;
  try {
    r = await invoke('manifest', {});
  } catch (e) {
    r = { manifest: null, online: false, error: errText(e) };
  }
  r = r || {};
  S.manifest = r.manifest == null ? null : r.manifest;
  S.online = r.online === true;
  S.error = S.online ? null : (r.error == null ? null : String(r.error));
  var net = byId('net');
  net.className = 'net ' + (S.online ? 'on' : 'off');
  net.textContent = S.online ? 'অনলাইন' : 'অফলাইন';
  net.hidden = false;
  if (S.info) byId('ver').textContent = 'মিরোলান্তা ডেস্কটপ · সংস্করণ ' + bn(S.info.version);
}

function route() {
  var text = location.hash.replace(/^#/, '');
  if (!text) text = S.lib.books.length ? 'shelf' : 'download';
  var parts = text.split('/');
  var name = parts[0];
  document.querySelectorAll('.tabs a').forEach(function (a) {
    if (a.dataset.tab === name) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  });
  // While a download is under way or its result is unread, only the progress screen shows.
  if (S.progress && name !== 'progress') {
    location.hash = '#progress';
    return;
  }
  switch (name) {
    case 'shelf': renderShelf(); break;
    case 'download': renderDownload(); break;
    case 'book': {
      var id;
      // An id that is no valid URL encoding leaves the screen as it was.
      try { id = parts.length > 1 ? decodeURIComponent(parts[1]) : ''; } catch (e) {
        dlog('error ' + errText(e) + ' @route');
        return;
      }
      renderBook(id);
      break;
    }
    case 'progress': renderProgress(); break;
    default: renderShelf();
  }
}

window.addEventListener('hashchange', route);

/* ---------- shelf, book page and update consent ---------- */

// New and changed chapters of the installed books that the catalogue still lists.
function updates() {
  var ups = [];
  if (!S.manifest) return ups;
  S.lib.books.forEach(function (lb) {
    var mb = mBook(lb.id);
    if (!mb) return;
    (mb.chapters || []).forEach(function (ch) {
      var have = lb.chapters.find(function (c) { return c.key === ch.key; });
      if (!have) ups.push({ kind: 'new', book: mb, ch: ch });
      else if (have.hash !== ch.hash) ups.push({ kind: 'upd', book: mb, ch: ch });
    });
  });
  return ups;
}

function renderShelf() {
  var ups = updates();
  var banner = (ups.length > 0 || sharedOutdated()) && S.online && !S.dismissed;
  var books = S.lib.books.slice().sort(function (a, b) {
    if (a.class_n !== b.class_n) return a.class_n - b.class_n;
    var ma = mBook(a.id), mb = mBook(b.id);
    return (ma ? ma.order : 999) - (mb ? mb.order : 999);
  });
  var badges = {};
  ups.forEach(function (u) { badges[u.book.id] = (badges[u.book.id] || 0) + 1; });

  var h = '<h1>আমার তাক</h1><p class="sub">';
  if (books.length) {
    var total = books.reduce(function (s, b) { return s + (Number(b.size) || 0); }, 0);
    h += bn(books.length) + 'টি বই অফলাইনে আছে, মোট ' + size(total) +
      '। ইন্টারনেট ছাড়াই যেকোনো অধ্যায় খোলো।';
  }
  h += '</p>';
  var problem = loadError || (!S.manifest && S.error);
  if (problem) {
    h += '<div class="err">সার্ভারের সাথে যোগাযোগ হয়নি (' + esc(problem) +
      ')। ইন্টারনেট সংযোগ দেখে অ্যাপটি আবার খোলো।</div>';
  }
  if (banner) {
    h += '<div class="update">' + ICON.spark + '<div class="txt"><b>' +
      (ups.length ? bn(ups.length) + 'টি অধ্যায়ের নতুন সংস্করণ এসেছে' : 'পাঠের সাধারণ ফাইলের নতুন সংস্করণ এসেছে') +
      '</b><span>আমরা নিয়মিত অধ্যায় ঠিক করি ও নতুন অধ্যায় যোগ করি। তুমি চাইলে এখনই হালনাগাদ করে নিতে পারো।</span></div>' +
      '<button type="button" class="btn btn-main" id="see-upd">দেখো ও আপডেট করো</button></div>';
  }
  if (books.length) {
    h += '<div class="shelf">';
    books.forEach(function (b) {
      var badge = badges[b.id] ? '<span class="badge">' + bn(badges[b.id]) + 'টি নতুন</span>' : '';
      h += '<button type="button" class="book" data-id="' + esc(b.id) + '">' + coverHtml(b, badge) +
        '<span class="bt">' + esc(b.title) + '</span><span class="bs">' + esc(b.class_label) + ' · ' +
        bn(b.chapters.length) + 'টি অধ্যায়</span></button>';
    });
    h += '</div><div class="shelf-wood"></div>';
  } else {
    h += '<div class="empty">' + ICON.shelf + '<h2>তাক এখনো ফাঁকা</h2>' +
      '<p>যে বইগুলো ইন্টারনেট ছাড়া পড়তে চাও, সেগুলো ডাউনলোড করে নাও।</p>' +
      '<a class="btn btn-main" href="#download">' + ICON.down + ' বই বেছে নাও</a></div>';
  }
  draw(h);

  var see = byId('see-upd');
  if (see) see.addEventListener('click', function () { updateDialog(ups); });
  document.querySelectorAll('#view .book').forEach(function (card) {
    card.addEventListener('click', function () {
      location.hash = '#book/' + encodeURIComponent(card.dataset.id);
    });
  });
}

function updateDialog(ups) {
  var shared = sharedOutdated();
  var h = '<h2>নতুন সংস্করণ এসেছে</h2><p class="sub">নিচের অধ্যায়গুলো সার্ভারে হালনাগাদ হয়েছে বা নতুন যোগ হয়েছে। ' +
    'কোনগুলো আপডেট করবে বেছে নাও; বাকিগুলো আগের মতোই থাকবে।</p><div class="upd-list">';
  ups.forEach(function (u, i) {
    var small = esc(u.book.title) + ' · ' + esc(u.book.cls.label);
    if (u.ch.updated) small += ' · ' + date(u.ch.updated);
    small += ' · ' + size(u.ch.size);
    h += '<label class="upd-item"><input type="checkbox" checked data-i="' + i + '"><span class="ut"><b>' +
      '<span class="kind ' + u.kind + '">' + (u.kind === 'new' ? 'নতুন অধ্যায়' : 'হালনাগাদ') + '</span> ' +
      esc(u.ch.label) + ': ' + esc(u.ch.title) + '</b><small>' + small + '</small></span></label>';
  });
  if (shared) {
    h += '<label class="upd-item"><input type="checkbox" checked disabled><span class="ut"><b>' +
      '<span class="kind upd">হালনাগাদ</span> পাঠের সাধারণ ফাইল</b><small>সব অধ্যায়ে লাগে এমন স্টাইল ও স্ক্রিপ্ট · ' +
      size(S.manifest.shared.size) + ' পর্যন্ত</small></span></label>';
  }
  h += '</div><div class="actions"><button type="button" class="btn btn-ghost" id="later">পরে মনে করিয়ে দিও</button>' +
    '<button type="button" class="btn btn-main" id="do-upd">আপডেট করো</button></div>';
  openModal(h);

  byId('later').addEventListener('click', function () {
    S.dismissed = true;
    closeModal();
    renderShelf();
  });
  byId('do-upd').addEventListener('click', function () {
    var ticked = [];
    byId('modal').querySelectorAll('input[data-i]').forEach(function (x) {
      if (x.checked) ticked.push(ups[Number(x.dataset.i)]);
    });
    closeModal();
    if (!ticked.length && !shared) return;
    var books = [];
    ticked.forEach(function (u) { if (books.indexOf(u.book.id) < 0) books.push(u.book.id); });
    // Only the shared files are due: they come with an update of the first installed book.
    if (!books.length) books = [S.lib.books[0].id];
    startDownload({ books: books, chapters: ticked.map(function (u) { return u.ch.key; }) }, 'update');
  });
}

function renderBook(id) {
  var lb = libBook(id);
  if (!lb) {
    location.hash = '#shelf';
    return;
  }
  var mb = mBook(id);
  var rows = ((mb ? mb.chapters : lb.chapters) || []).map(function (ch) {
    var have = lb.chapters.find(function (c) { return c.key === ch.key; });
    return { ch: ch, have: !!have, upd: !!have && !!mb && have.hash !== ch.hash };
  }).sort(function (a, b) { return a.ch.n - b.ch.n; });

  var h = '<div class="book-head">' + coverHtml(lb) + '<div class="bh-t"><h1>' + esc(lb.title) + '</h1>' +
    '<p class="sub">' + esc(lb.class_label) + ' · ' + bn(lb.chapters.length) + 'টি অধ্যায় · ' + size(lb.size) +
    ' · ডাউনলোড: ' + date(lb.downloaded_at) + '</p><div class="acts">' +
    '<a class="btn btn-ghost" href="#shelf">তাকে ফিরে যাও</a> ' +
    '<button type="button" class="btn btn-danger" id="rm">বইটি মুছে ফেলো</button></div></div></div>';
  h += '<div class="chapters">';
  rows.forEach(function (r) {
    var note = r.upd ? 'নতুন সংস্করণ আছে — তাকের ওপরের বার্তা থেকে আপডেট করো'
      : (!r.have ? 'নতুন অধ্যায়, এখনো ডাউনলোড হয়নি' : '');
    h += '<div class="ch' + (r.have ? '' : ' missing') + '"><span class="n">' + esc(r.ch.label) + '</span>' +
      '<span class="tt">' + esc(r.ch.title) + (note ? '<small>' + note + '</small>' : '') + '</span>';
    if (r.have) {
      h += '<a class="open" href="' + esc(S.info ? S.info.content_base : '') + '/book/' + esc(r.ch.key) + '/lesson/intro">পড়ো ' +
        ICON.read + '</a>';
    }
    h += '</div>';
  });
  h += '</div>';
  draw(h);

  byId('rm').addEventListener('click', function () {
    openModal('<h2>বইটি মুছে ফেলবে?</h2><p>"' + esc(lb.title) + '" তোমার কম্পিউটার থেকে মুছে যাবে (' +
      size(lb.size) + ' জায়গা খালি হবে)। পরে আবার ডাউনলোড করতে পারবে।</p><div class="actions">' +
      '<button type="button" class="btn btn-ghost" id="no">না</button>' +
      '<button type="button" class="btn btn-danger" id="yes">হ্যাঁ, মুছে ফেলো</button></div>');
    byId('no').addEventListener('click', closeModal);
    // A failed removal, or a library that cannot be read after it, keeps the dialog
    // open with the failure's text; the shelf shown stays as it was.
    byId('yes').addEventListener('click', async function () {
      var lib;
      try {
        await invoke('remove_book', { id: lb.id });
        lib = await invoke('library', {});
      } catch (e) {
        var box = byId('rm-err');
        if (!box) {
          box = document.createElement('div');
          box.className = 'err';
          box.id = 'rm-err';
          box.setAttribute('role', 'alert');
          byId('modal').querySelector('.actions').before(box);
        }
        box.textContent = errText(e);
        return;
      }
      S.lib = lib;
      closeModal();
      location.hash = '#shelf';
    });
  });
}

/* ---------- book chooser ---------- */

function renderDownload() {
  if (!S.manifest) {
    draw('<h1>বই ডাউনলোড</h1><div class="err">বইয়ের তালিকা আনতে ইন্টারনেট লাগবে। ' +
      (S.error ? '(' + esc(S.error) + ')' : '') + '</div>' +
      '<p><button type="button" class="btn btn-main" id="retry">আবার চেষ্টা করো</button></p>');
    byId('retry').addEventListener('click', function () { refresh().then(route); });
    return;
  }
  var classes = Array.isArray(S.manifest.classes) ? S.manifest.classes : [];
  if (S.cls == null && classes.length) {
    var nine = classes.find(function (c) { return c.n === 9; });
    S.cls = (nine || classes[0]).n;
  }
  var q = S.q.trim().toLowerCase();
  var list = mBooks().filter(function (b) {
    if (q) return (b.title + ' ' + b.slug + ' ' + b.cls.label).toLowerCase().indexOf(q) >= 0;
    return b.cls.n === S.cls;
  });
  // Stable sort: class number, then Bengali before English editions, then catalogue order.
  list.sort(function (a, b) {
    if (a.cls.n !== b.cls.n) return a.cls.n < b.cls.n ? -1 : 1;
    return (isEn(a) ? 1 : 0) - (isEn(b) ? 1 : 0);
  });

  var h = '<h1>কোন বইগুলো অফলাইনে রাখতে চাও?</h1><p class="sub">বই বেছে নিলে তার সব অধ্যায় (অ্যানিমেশন, খেলা আর কুইজসহ) ' +
    'তোমার কম্পিউটারে নেমে আসবে। পরে যেকোনো সময় আরও বই যোগ করতে পারবে।</p>';
  h += '<div class="chips" role="group" aria-label="শ্রেণি">';
  classes.forEach(function (c) {
    var pressed = !q && c.n === S.cls;
    h += '<button type="button" class="chip" data-cls="' + esc(c.n) + '" aria-pressed="' + pressed + '">' +
      esc(String(c.label).replace(' শ্রেণি', '')) + '</button>';
  });
  h += '</div><input type="search" class="search" id="q" placeholder="বইয়ের নাম দিয়ে খোঁজো…" aria-label="বই খোঁজো" value="' +
    esc(S.q) + '">';
  if (list.length) {
    h += '<div class="list">';
    list.forEach(function (b) {
      var have = !!libBook(b.id);
      var on = !have && S.picked.has(b.id);
      var url = coverUrl(b, have);
      var thumb = url ? 'background-image:' + cssUrl(url) : 'background-color:' + colour(b.color);
      h += '<label class="pick' + (on ? ' on' : '') + (have ? ' have' : '') + '">' +
        (have ? '' : '<input type="checkbox" value="' + esc(b.id) + '" data-id="' + esc(b.id) + '"' + (on ? ' checked' : '') + '>') +
        '<span class="thumb" style="' + esc(thumb) + '"></span><span class="t"><b>' + esc(b.title) +
        (isEn(b) ? ' <span class="tag-en">English</span>' : '') + '</b><small>' +
        (q ? esc(b.cls.label) + ' · ' : '') + bn((b.chapters || []).length) + 'টি অধ্যায়</small></span>' +
        (have ? '<span class="have-tag">' + ICON.check + ' ডাউনলোড হয়েছে</span>'
          : '<span class="sz">' + size(b.size) + '</span>') + '</label>';
    });
    h += '</div>';
  } else {
    h += '<p class="sub">কোনো বই পাওয়া যায়নি।</p>';
  }
  h += '<div class="bar-bottom"><div class="in" id="sum"></div></div>';
  draw(h);
  paintSum();

  document.querySelectorAll('#view .chip').forEach(function (chip) {
    chip.addEventListener('click', function () {
      var c = classes.find(function (x) { return String(x.n) === chip.dataset.cls; });
      S.cls = c ? c.n : S.cls;
      S.q = '';
      renderDownload();
    });
  });
  var box = byId('q');
  function search() {
    S.q = box.value;
    renderDownload();
    var nb = byId('q');
    nb.focus();
    nb.setSelectionRange(nb.value.length, nb.value.length);
  }
  box.addEventListener('input', function (e) {
    // An input method still composing a letter keeps its box until the letter is done.
    if (e.isComposing) { S.q = box.value; return; }
    search();
  });
  box.addEventListener('compositionend', search);
  document.querySelectorAll('#view .pick input[type=checkbox]').forEach(function (cb) {
    cb.addEventListener('change', function () {
      if (cb.checked) S.picked.add(cb.dataset.id);
      else S.picked.delete(cb.dataset.id);
      cb.closest('.pick').classList.toggle('on', cb.checked);
      paintSum();
    });
  });
}

// The shared files count when the library has none of them, or an old version.
function sharedDue() {
  return S.lib.books.length === 0 || sharedOutdated() || !S.lib.shared_hash;
}

function paintSum() {
  var el = byId('sum');
  if (!el) return;
  var picked = Array.from(S.picked).map(mBook).filter(Boolean);
  var shared = sharedDue() ? (Number(S.manifest.shared && S.manifest.shared.size) || 0) : 0;
  var h;
  if (picked.length) {
    var bytes = picked.reduce(function (s, b) { return s + (Number(b.size) || 0); }, 0) + shared;
    var small = picked.slice(0, 3).map(function (b) { return esc(b.title); }).join(', ');
    if (picked.length > 3) small += ' আর ' + bn(picked.length - 3) + 'টি';
    if (shared) small += ' · সব বইয়ে লাগে এমন সাধারণ ফাইল ' + size(shared) + ' (একবারই)';
    h = '<div class="sum"><b>' + bn(picked.length) + 'টি বই · ' + size(bytes) + '</b><small>' + small + '</small></div>' +
      '<button type="button" class="btn btn-ghost" id="clear">বাছাই মুছো</button>' +
      '<button type="button" class="btn btn-main" id="go">' + ICON.down + ' ডাউনলোড শুরু করো</button>';
  } else {
    h = '<div class="sum"><b>বই বেছে নাও</b><small>একাধিক বই একসাথে বাছতে পারো</small></div>' +
      '<button type="button" class="btn btn-main" id="go" disabled>' + ICON.down + ' ডাউনলোড শুরু করো</button>';
  }
  el.innerHTML = h;
  var clear = byId('clear');
  if (clear) clear.addEventListener('click', function () { S.picked.clear(); renderDownload(); });
  byId('go').addEventListener('click', function () {
    startDownload({ books: Array.from(S.picked), chapters: null }, 'download');
  });
}

/* ---------- progress ---------- */

async function startDownload(plan, mode) {
  S.progress = { mode: mode, books: plan.books.slice(), phase: 'prepare',
    done: 0, total: 0, files_done: 0, files_total: 0, current: '' };
  location.hash = '#progress';
  renderProgress();
  try {
    await invoke('start_download', { plan: plan });
  } catch (e) {
    if (!S.progress) return;
    S.progress = Object.assign({}, S.progress, { phase: 'error', error: errText(e) });
    renderProgress();
  }
}

function pctOf(p) {
  var total = Number(p.total) || 0;
  if (!total) return 0;
  return Math.min(100, Math.floor((Number(p.done) || 0) * 100 / total));
}

function renderProgress() {
  var p = S.progress;
  if (!p) {
    location.hash = '#shelf';
    return;
  }
  var pct = pctOf(p);
  var titles = (p.books || []).map(mBook).filter(Boolean).map(function (b) { return b.title; });

  if (p.phase === 'done' || p.phase === 'error') {
    var ok = p.phase === 'done';
    var h = '<div class="progress-card done">' + (ok ? ICON.party : ICON.cloud) + '<h1>' +
      (ok ? (p.mode === 'update' ? 'হালনাগাদ শেষ!' : 'ডাউনলোড শেষ!') : 'ডাউনলোড থেমে গেছে') + '</h1><p class="sub">' +
      (ok ? 'বইগুলো তোমার তাকে উঠে গেছে। এখন ইন্টারনেট ছাড়াই পড়তে পারবে।' : esc(p.error)) + '</p>' +
      (p.libError ? '<div class="err" role="alert">' + esc(p.libError) + '</div>' : '') +
      (ok ? '<a class="btn btn-main" id="to-shelf" href="#shelf">আমার তাকে যাও</a>'
        : '<button type="button" class="btn btn-main" id="again">আবার চেষ্টা করো</button> ' +
          '<a class="btn btn-ghost" id="to-shelf" href="#shelf">তাকে ফিরে যাও</a>') + '</div>';
    draw(h);
    byId('to-shelf').addEventListener('click', function () {
      S.progress = null;
      S.picked.clear();
    });
    var again = byId('again');
    if (again) {
      again.addEventListener('click', function () {
        S.progress = null;
        startDownload({ books: p.books, chapters: null }, p.mode);
      });
    }
    return;
  }

  var left = p.phase === 'prepare' ? 'তালিকা তৈরি হচ্ছে…' : size(p.done) + ' / ' + size(p.total);
  var right = p.files_total ? bn(p.files_done) + ' / ' + bn(p.files_total) + 'টি ফাইল' : '';
  // A running card already on screen is updated in place, so the fill glides to its new
  // width and the stripes keep sliding instead of restarting at every event.
  var card = document.querySelector('#view .progress-card.running');
  if (card && card.dataset.mode === String(p.mode)) {
    card.querySelector('.pct').textContent = bn(pct) + '%';
    card.querySelector('.track').setAttribute('aria-valuenow', String(pct));
    card.querySelector('.fill').style.width = pct + '%';
    card.querySelector('.meta-l').textContent = left;
    card.querySelector('.meta-r').textContent = right;
    card.querySelector('.now').textContent = p.current == null ? '' : String(p.current);
    return;
  }
  var line = titles.slice(0, 3).map(esc).join(', ');
  if (titles.length > 3) line += ' আর ' + bn(titles.length - 3) + 'টি বই';
  draw('<div class="progress-card running" data-mode="' + esc(p.mode) + '">' + ICON.cloud + '<h1>' +
    (p.mode === 'update' ? 'হালনাগাদ হচ্ছে…' : 'ডাউনলোড হচ্ছে…') + '</h1><p class="sub">' + line + '</p>' +
    '<div class="pct">' + bn(pct) + '%</div>' +
    '<div class="track" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="' + pct + '">' +
    '<div class="fill" style="width:' + pct + '%"></div></div>' +
    '<div class="meta"><span class="meta-l">' + left + '</span><span class="meta-r">' + right + '</span></div>' +
    '<div class="now">' + esc(p.current) + '</div>' +
    '<button type="button" class="btn btn-ghost" id="cancel">বাতিল করো</button></div>');
  // The job's `dl-done` ends the screen; a cancel that does not reach the native side
  // says so on the card's last line, and the job runs on.
  byId('cancel').addEventListener('click', function () {
    invoke('cancel_download', {}).catch(function (e) {
      var now = document.querySelector('#view .progress-card.running .now');
      if (now) now.textContent = errText(e);
    });
  });
}

/* ---------- events and start-up ---------- */

listen('dl-progress', function (e) {
  if (!S.progress) return;
  Object.assign(S.progress, e.payload);
  if (location.hash === '#progress') renderProgress();
});

// The job's end is always drawn. When the library cannot be read afterwards, the
// card carries that failure's text too, since the shelf still shows the old library.
listen('dl-done', async function (e) {
  if (!S.progress) return;
  var r = e.payload || {};
  S.progress.phase = r.ok === true ? 'done' : 'error';
  S.progress.error = r.error;
  var p = S.progress;
  try {
    S.lib = await invoke('library', {});
    delete p.libError;
  } catch (err) {
    p.libError = errText(err);
  }
  S.dismissed = false;
  if (S.progress === p) renderProgress();
});

draw('<p class="sub">লোড হচ্ছে…</p>');
refresh().then(route);
