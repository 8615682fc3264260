// Text formatting for the screens. Every number shown to the student goes through
// `bn`; every outside text put into markup goes through `esc` (the `html` template
// does that by itself).

const DIGITS = '০১২৩৪৫৬৭৮৯';

export const MONTHS = ['জানুয়ারি', 'ফেব্রুয়ারি', 'মার্চ', 'এপ্রিল', 'মে', 'জুন', 'জুলাই', 'আগস্ট',
  'সেপ্টেম্বর', 'অক্টোবর', 'নভেম্বর', 'ডিসেম্বর'];

// The value's text with each ASCII digit written as the Bengali digit; all else stays.
export function bn(v) {
  return String(v).replace(/[0-9]/g, (d) => DIGITS[d]);
}

// The four characters that matter in element text and double-quoted attributes.
// A missing value is the empty text; the single quote is left alone.
export function esc(v) {
  return (v == null ? '' : String(v))
    .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

// Decimal units: 1 KB = 1000 bytes; never less than 1 KB.
export function size(bytes) {
  const b = Number(bytes) || 0;
  if (b >= 1e9) return bn((b / 1e9).toFixed(2)) + ' GB';
  if (b >= 1e6) return bn((b / 1e6).toFixed(1)) + ' MB';
  return bn(Math.max(1, Math.round(b / 1e3))) + ' KB';
}

// About how long `seconds` is, as the progress screen says it: "বাকি প্রায় ৪০ সেকেন্ড",
// "বাকি প্রায় ৩ মিনিট", "বাকি প্রায় ১ ঘণ্টা ১০ মিনিট".
export function timeLeft(seconds) {
  const s = Math.max(0, Math.round(Number(seconds) || 0));
  if (s < 60) return 'বাকি প্রায় ' + bn(s) + ' সেকেন্ড';
  const minutes = Math.round(s / 60);
  if (minutes < 60) return 'বাকি প্রায় ' + bn(minutes) + ' মিনিট';
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return 'বাকি প্রায় ' + bn(h) + ' ঘণ্টা' + (m ? ' ' + bn(m) + ' মিনিট' : '');
}

// The speed and time left of a running job ("২.৪ MB/s · বাকি প্রায় ৩ মিনিট"); empty
// while either is unknown.
export function speedLine(p) {
  const rate = Number(p.bytes_per_s) || 0;
  if (rate <= 0 || p.eta_s == null) return '';
  return size(rate) + '/s · ' + timeLeft(p.eta_s);
}

// Day, month name and four-digit year in local time; empty for a missing or unreadable date.
export function date(iso) {
  if (!iso) return '';
  const d = new Date(iso);
  if (isNaN(d.getTime())) return '';
  return bn(d.getDate()) + ' ' + MONTHS[d.getMonth()] + ' ' + bn(String(d.getFullYear()).padStart(4, '0'));
}

// Hours, minutes and seconds of a moment in local time, in Bengali digits.
export function clock(d) {
  const two = (n) => String(n).padStart(2, '0');
  return bn(two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds()));
}

// One sentence a child understands for each kind of failure: what happened and what
// to do. It stands above the failure's own text, which stays as it is, in small print.
// Kinds that need no words of their own (a cancel, a busy job) have none.
const SERVER_TROUBLE = 'বইয়ের সার্ভারে এখন সমস্যা হচ্ছে। একটু পরে আবার চেষ্টা করো।';
export const SENTENCES = Object.freeze({
  network: 'ইন্টারনেট সংযোগ পাওয়া যায়নি। সংযোগ ঠিক আছে কি না দেখে আবার চেষ্টা করো।',
  server_status: SERVER_TROUBLE,
  bad_document: SERVER_TROUBLE,
  bad_path: SERVER_TROUBLE,
  not_found: 'এই বই বা অধ্যায়টি এখন সার্ভারে নেই।',
  mismatch: 'একটি ফাইল ঠিকমতো আসেনি। আবার চেষ্টা করলে শুধু সেটিই আবার নামানো হবে।',
  storage: 'কম্পিউটারে জায়গা নেই বা লেখা যাচ্ছে না। কিছু বই মুছে জায়গা করো।',
});

// Where books are copied to a folder or brought from one, some kinds mean something
// else: the folder or the other computer is at fault, not the server or this disk.
export const SHARE_SENTENCES = Object.freeze({
  export: Object.freeze({
    storage: 'ফোল্ডারে বা পেনড্রাইভে জায়গা নেই, বা সেখানে লেখা যাচ্ছে না। অন্য ফোল্ডার বেছে নাও বা জায়গা খালি করো।',
    bad_path: 'এই ফোল্ডারে কপি করা যাবে না। অন্য একটি ফোল্ডার বেছে নাও।',
    bad_argument: 'এই ফোল্ডারে কপি করা যাবে না। অন্য একটি ফোল্ডার বেছে নাও।',
  }),
  import: Object.freeze({
    network: 'ফোল্ডার বা নেটওয়ার্কের কম্পিউটারটি পাওয়া যায়নি। পেনড্রাইভ লাগানো আছে কি না বা ঠিকানা ঠিক কি না দেখে আবার চেষ্টা করো।',
    server_status: 'নেটওয়ার্কের কম্পিউটারটি এখন বই দিতে পারছে না। একটু পরে আবার চেষ্টা করো।',
    bad_document: 'এই ফোল্ডারের বইয়ের তালিকা পড়া যাচ্ছে না। ফোল্ডারটি আবার কপি করে আনো।',
    bad_path: 'এই ফোল্ডারের বইয়ের তালিকা পড়া যাচ্ছে না। ফোল্ডারটি আবার কপি করে আনো।',
    not_found: 'এই বই বা অধ্যায়টি ওই ফোল্ডারে নেই।',
    mismatch: 'একটি ফাইল নষ্ট, তাই সেটি তাকে তোলা হয়নি। ফোল্ডারটি আবার কপি করে আনো।',
  }),
});

// The sentence for `kind`, or '' for a kind without one (or none at all). `mode`
// ("export", "import") picks the sentences of sharing where they differ.
export function sentence(kind, mode) {
  if (typeof kind !== 'string') return '';
  const own = typeof mode === 'string' && Object.hasOwn(SHARE_SENTENCES, mode) ? SHARE_SENTENCES[mode] : null;
  if (own && Object.hasOwn(own, kind)) return own[kind];
  return Object.hasOwn(SENTENCES, kind) ? SENTENCES[kind] : '';
}

// The text of a failure as the bridge rejects it (a string) or as script throws it.
export function errText(e) {
  if (typeof e === 'string') return e;
  return (e && e.message) || String(e);
}

// The first three titles joined by ", ", then " আর " and how many more with `unit`
// ("টি", "টি বই") when there are more than three.
export function firstThree(titles, unit) {
  let line = titles.slice(0, 3).join(', ');
  if (titles.length > 3) line += ' আর ' + bn(titles.length - 3) + unit;
  return line;
}
