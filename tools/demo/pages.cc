/*
 * Builds the text and media of a demo lesson site as strings, from a LessonText or a few plain
 * arguments. Most pages and drawings are raw-string templates with "{{name}}" marks: a list of
 * name and value pairs is made first, with display text already HTML-escaped, and fill() then puts
 * the values in. Scripts are joined from pieces, and the narration is computed sample by sample.
 * The results depend on one another through file names, CSS classes and element ids, so a lesson
 * page works only when served beside its own style sheet and script and the shared ones. No state
 * is kept between calls, and equal inputs give equal bytes.
 */
#include "demo/pages.h"

#include <cmath>
#include <numbers>
#include <cstdint>
#include <utility>

#include "app/paths.h"
#include "core/text.h"

namespace ml::demo {

namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// Replaces every "{{name}}" of the template with its value.
std::string fill(std::string text, const Vars& vars) {
  // Pairs are applied in list order, each over the whole text so far, so a mark inside an inserted
  // value is filled only if its pair comes later in the list. A mark with no pair stays in the
  // output as written.
  for (const auto& [name, value] : vars) {
    const std::string mark = "{{" + name + "}}";
    // The search resumes after the inserted value, so a value that contains its own mark cannot
    // cause an endless loop.
    for (size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + value.size()))
      text.replace(at, mark.size(), value);
  }
  return text;
}

// Makes a double-quoted JavaScript literal, escaping only quotes and backslashes: a"b becomes
// "a\"b". The input must hold no line breaks, which would end the literal early; lesson_script()
// passes fixed one-line texts.
std::string js_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The pairs shared by the lesson page, the practice page and the lesson's style sheet. Text is
// escaped here, so templates must not escape it again; the colour goes in unchanged because it is
// also used as a CSS value.
Vars lesson_vars(const LessonText& t) {
  return {{"class", html_escape(t.class_label)}, {"book", html_escape(t.book_title)},
          {"label", html_escape(t.label)},       {"title", html_escape(t.title)},
          {"color", t.color},                    {"lang", t.english ? "en" : "bn"}};
}

// Order matters here. The lesson's style sheet follows the shared one so that its rules win at
// equal specificity, and lesson-kit.js comes before lesson.js, which calls LessonKit as soon as it
// loads. Both scripts stand after the quiz section, so the element they look up already exists.
// The optional marks share a line with the markup after them, so an empty value leaves no blank
// line.
constexpr const char* kLessonPage = R"~(<!DOCTYPE html>
<html lang="{{lang}}">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{title}} — {{book}}</title>
<link rel="stylesheet" href="/shared/css/lesson-base.css">
{{outside_head}}<link rel="stylesheet" href="lesson.css">
</head>
<body>
<header class="lesson-head">
  <img src="/shared/img/logo.svg" alt="" width="40" height="40">
  <div><p class="crumb">{{class}} · {{book}}</p><h1>{{label}}: {{title}}</h1></div>
</header>
<main>
<section class="intro">
<p>{{para1}}</p>
<figure><img src="../images/figure.svg" alt="{{title}}"><figcaption>{{caption}}</figcaption></figure>
<p>{{para2}}</p>
{{media}}</section>
<section class="quiz" id="quiz">
  <h2>{{quiz_head}}</h2>
  <p class="question">{{question}}</p>
  <div class="options">
{{options}}  </div>
  <p class="feedback" aria-live="polite"></p>
</section>
</main>
<script src="/shared/js/lesson-kit.js"></script>
{{outside_script}}<script src="lesson.js"></script>
</body>
</html>
)~";

}  // namespace

std::string outside_library_url() {
  return std::string("https://") + CDN_HOST + "/npm/canvas-confetti@1.9.3/dist/confetti.browser.min.js";
}

std::string outside_font_css_url() {
  return std::string("https://") + FONT_CSS_HOST + "/css2?family=Hind+Siliguri:wght@400;600&display=swap";
}

std::string lesson_page(const LessonText& t) {
  Vars v = lesson_vars(t);
  std::string options;
  // data-i is the zero-based position that the shared quiz script compares with the answer: with
  // answer 2, the third button is the right one.
  for (size_t i = 0; i < t.options.size(); ++i)
    options += "    <button type=\"button\" data-i=\"" + std::to_string(i) + "\">" +
               html_escape(t.options[i]) + "</button>\n";
  std::string media;
  // A revised page offers a link to practice.html in place of the audio player, so it no longer
  // refers to narration.wav.
  if (t.revised) {
    media = t.english
                ? "<aside class=\"new-note\"><b>New:</b> a practice page has been added. "
                  "<a href=\"practice.html\">Practise now</a></aside>\n"
                : "<aside class=\"new-note\"><b>নতুন সংযোজন:</b> এই অধ্যায়ে অনুশীলনের একটি "
                  "নতুন পাতা যোগ হয়েছে। <a href=\"practice.html\">অনুশীলন করো</a></aside>\n";
  } else {
    media = std::string("<p class=\"listen\">") + (t.english ? "Listen: " : "শোনো: ") +
            "<audio controls preload=\"none\" src=\"../audio/narration.wav\"></audio></p>\n";
  }
  if (t.english) {
    // The title is joined into these values directly. A "{{title}}" mark would stay unfilled,
    // since fill() has already handled the title pair when these later ones are inserted.
    v.insert(v.end(), {
        {"para1", "In this unit we read, listen and talk about \"" + html_escape(t.title) +
                      "\". Look at the picture and say what you see."},
        {"para2", "Work with a partner. Ask each other two questions and write the answers "
                  "in your exercise book."},
        {"caption", "Picture: " + html_escape(t.title)},
        {"quiz_head", "Check yourself"},
        {"question", "What is this unit about?"}});
  } else {
    v.insert(v.end(), {
        {"para1", "এই অধ্যায়ে আমরা \"" + html_escape(t.title) +
                      "\" বিষয়টি ধাপে ধাপে শিখব। প্রথমে ছবিটি ভালো করে দেখো, তারপর "
                      "নিচের অনুচ্ছেদটি মন দিয়ে পড়ো।"},
        {"para2", "আমাদের চারপাশের জীবনে এই ধারণাটি কোথায় কোথায় দেখা যায়, তা নিয়ে "
                  "সহপাঠীর সঙ্গে আলোচনা করো এবং খাতায় দুটি উদাহরণ লেখো।"},
        {"caption", "চিত্র: " + html_escape(t.title)},
        {"quiz_head", "নিজে যাচাই করো"},
        {"question", "এই অধ্যায়ের মূল বিষয় কোনটি?"}});
  }
  v.insert(v.end(), {{"media", media}, {"options", options}});
  // The font address contains "&", so it is escaped for use in an HTML attribute.
  v.push_back({"outside_head", t.outside ? "<link rel=\"stylesheet\" href=\"" +
                                               html_escape(outside_font_css_url()) + "\">\n"
                                         : ""});
  v.push_back({"outside_script",
               t.outside ? "<script src=\"" + outside_library_url() + "\"></script>\n" : ""});
  return fill(kLessonPage, v);
}

// The page that a revised lesson links to. Its link back expects the lesson page under the name
// intro.html in the same folder.
std::string practice_page(const LessonText& t) {
  return fill(R"~(<!DOCTYPE html>
<html lang="{{lang}}">
<head>
<meta charset="utf-8">
<title>অনুশীলন — {{title}}</title>
<link rel="stylesheet" href="/shared/css/lesson-base.css">
<link rel="stylesheet" href="lesson.css">
</head>
<body>
<header class="lesson-head"><div><p class="crumb">{{class}} · {{book}}</p><h1>অনুশীলন: {{title}}</h1></div></header>
<main>
<ol class="practice">
  <li>{{title}} বিষয়ে তিনটি বাক্য লেখো।</li>
  <li>পাঠের ছবিটি খাতায় এঁকে তার অংশগুলোর নাম লেখো।</li>
  <li>একটি নতুন উদাহরণ খুঁজে বের করে সহপাঠীকে বুঝিয়ে বলো।</li>
</ol>
<p><a href="intro.html">পাঠে ফিরে যাও</a></p>
</main>
</body>
</html>
)~", lesson_vars(t));
}

std::string lesson_script(const LessonText& t) {
  const std::string right = t.english ? "Well done!" : "ঠিক বলেছ! চমৎকার।";
  const std::string wrong = t.english ? "Think again." : "আবার ভেবে দেখো।";
  // The label and title land in a one-line JavaScript comment, so they must not contain line
  // breaks. The confetti call is guarded because the library is present only if the page asked for
  // it and it loaded; otherwise a right answer still shows its feedback.
  return "// " + t.label + ": " + t.title + "\n"
         "LessonKit.quiz(document.getElementById('quiz'), {\n"
         "  answer: " + std::to_string(t.answer) + ",\n"
         "  right: " + js_string(right) + ",\n"
         "  wrong: " + js_string(wrong) + ",\n"
         "  onRight: function () {\n"
         "    if (typeof window.confetti === 'function') window.confetti({ particleCount: 60, spread: 70 });\n"
         "  }\n"
         "});\n";
}

std::string lesson_style(const LessonText& t) {
  return fill(R"~(:root { --accent: {{color}}; }
.lesson-head { border-bottom: 4px solid var(--accent); }
.lesson-head h1 { color: var(--accent); }
.quiz { border-left: 6px solid var(--accent); }
.options button:hover { border-color: var(--accent); }
figure img { animation: float-in 0.8s ease-out both; }
@keyframes float-in { from { opacity: 0; transform: translateY(12px); } to { opacity: 1; transform: none; } }
)~", lesson_vars(t));
}

std::string figure_svg(const LessonText& t) {
  // For n of zero or more the radius stays within 30 to 59, so the circle fits the 240-high
  // canvas: n = 1 gives 37, n = 5 gives 30 + 35 % 30 = 35.
  const int r = 30 + (t.n * 7) % 30;
  return fill(R"~(<svg xmlns="http://www.w3.org/2000/svg" width="480" height="240" viewBox="0 0 480 240">
  <rect width="480" height="240" rx="16" fill="#f8fafc"/>
  <circle cx="120" cy="120" r="{{r}}" fill="{{color}}" opacity="0.85"/>
  <rect x="220" y="70" width="180" height="100" rx="12" fill="none" stroke="{{color}}" stroke-width="6"/>
  <path d="M150 120 L220 120" stroke="#334155" stroke-width="4" marker-end="url(#a)"/>
  <defs><marker id="a" markerWidth="8" markerHeight="8" refX="6" refY="4" orient="auto">
    <path d="M0 0 L8 4 L0 8 z" fill="#334155"/></marker></defs>
  <text x="310" y="127" font-size="20" text-anchor="middle" fill="#0f172a">{{title}}</text>
</svg>
)~", {{"r", std::to_string(r)}, {"color", t.color}, {"title", html_escape(t.title)}});
}

std::string cover_svg(const std::string& title, const std::string& class_label,
                      const std::string& color) {
  return fill(R"~(<svg xmlns="http://www.w3.org/2000/svg" width="300" height="420" viewBox="0 0 300 420">
  <rect width="300" height="420" fill="{{color}}"/>
  <rect x="18" y="18" width="264" height="384" fill="none" stroke="#ffffff" stroke-opacity="0.6" stroke-width="3"/>
  <circle cx="150" cy="170" r="70" fill="#ffffff" fill-opacity="0.18"/>
  <text x="150" y="300" font-size="30" text-anchor="middle" fill="#ffffff">{{title}}</text>
  <text x="150" y="345" font-size="20" text-anchor="middle" fill="#ffffff" fill-opacity="0.85">{{class}}</text>
</svg>
)~", {{"color", color}, {"title", html_escape(title)}, {"class", html_escape(class_label)}});
}

std::string narration_wav(int n) {
  constexpr uint32_t rate = 8000;
  // 8000 * 2 / 5 = 3200 samples of one byte each, an even count, so the data chunk needs no
  // padding byte.
  const uint32_t samples = rate * 2 / 5;  // 0.4 s
  std::string out;
  // WAV numbers are little-endian; shifting the bytes out one at a time gives that order on any
  // machine.
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff); };
  auto u16 = [&](uint16_t v) { for (int i = 0; i < 2; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff); };
  out += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: the header is 44 bytes, so 36 + 3200 = 3236
  // for a file of 3244.
  u32(36 + samples);
  out += "WAVEfmt ";
  u32(16);
  u16(1);     // PCM
  u16(1);     // mono
  u32(rate);
  u32(rate);  // bytes per second at 8 bits
  u16(1);
  u16(8);
  out += "data";
  u32(samples);
  // Each n has its own pitch, 370 Hz for n = 1. The tone must stay below 4000 Hz, half the sample
  // rate, which holds up to n = 91.
  const double freq = 330.0 + 40.0 * n;
  for (uint32_t i = 0; i < samples; ++i) {
    // Ramps the volume over 400 samples (50 ms) at both ends, so the tone does not start or stop
    // with a click; sample 200 has factor 0.5.
    const double fade = std::min(1.0, std::min(i, samples - i) / 400.0);
    // 8-bit WAV samples are unsigned with silence at 128. The swing of 90 keeps values within 38
    // to 218, so the cast to a byte cannot wrap.
    const double v = 128.0 + 90.0 * fade * std::sin(2.0 * std::numbers::pi * freq * i / rate);
    out += static_cast<char>(static_cast<uint8_t>(std::lround(v)));
  }
  return out;
}

std::string shared_style(bool revised, bool with_font) {
  std::string css;
  if (revised) css += "/* সংস্করণ ২: অনুশীলনের নোট ও বড় বোতাম */\n";
  // Pass with_font only when the font is served at this path. Without the rule, text falls back to
  // the next families in the body's list. The unicode-range keeps Latin text out of this font.
  if (with_font)
    css += "@font-face { font-family: \"Lesson Serif Bengali\"; "
           "src: url(\"/shared/fonts/lesson-bengali.woff2\") format(\"woff2\"); "
           "font-weight: 100 900; unicode-range: U+0980-09FE, U+200C-200D, U+25CC; }\n";
  css += R"~(body { margin: 0; font-family: "Lesson Serif Bengali", "Noto Serif Bengali", "Hind Siliguri", serif;
  color: #0f172a; background: #fffdf7; line-height: 1.7; }
.lesson-head { display: flex; gap: 14px; align-items: center; padding: 16px 28px; background: #ffffff; }
.lesson-head h1 { margin: 0; font-size: 1.6rem; }
.crumb { margin: 0; color: #64748b; font-size: 0.9rem; }
main { max-width: 760px; margin: 0 auto; padding: 20px 28px 60px; }
figure { margin: 20px 0; text-align: center; }
figure img { max-width: 100%; height: auto; }
figcaption { color: #475569; font-size: 0.9rem; }
.quiz { margin-top: 28px; padding: 16px 20px; background: #ffffff; border-radius: 12px; }
.options { display: flex; flex-wrap: wrap; gap: 10px; }
.options button { font: inherit; padding: 8px 16px; border-radius: 10px; border: 2px solid #cbd5e1;
  background: #f8fafc; cursor: pointer; }
.options button.right { background: #dcfce7; border-color: #16a34a; animation: pop 0.35s ease-out; }
.options button.wrong { background: #fee2e2; border-color: #dc2626; animation: shake 0.35s; }
.feedback { min-height: 1.7em; font-weight: 600; }
@keyframes pop { 50% { transform: scale(1.12); } }
@keyframes shake { 25% { transform: translateX(-5px); } 75% { transform: translateX(5px); } }
)~";
  // Appended last on purpose: the larger button padding has the same specificity as the rule above
  // and wins only by coming later.
  if (revised)
    css += ".new-note { margin: 18px 0; padding: 10px 14px; border-radius: 10px; background: #fef9c3; }\n"
           ".options button { padding: 10px 20px; }\n";
  return css;
}

// The script's only global is LessonKit. Each click first clears the marks of all buttons, so a
// reader can try again. dataset values are strings, hence Number() before the strict comparison
// with the numeric answer.
std::string shared_script() {
  return R"~(// Shared helpers of every lesson page: the small self-check quiz.
(function () {
  'use strict';
  function quiz(root, opts) {
    if (!root) return;
    var feedback = root.querySelector('.feedback');
    var buttons = root.querySelectorAll('.options button');
    Array.prototype.forEach.call(buttons, function (b) {
      b.addEventListener('click', function () {
        Array.prototype.forEach.call(buttons, function (x) { x.classList.remove('right', 'wrong'); });
        var right = Number(b.dataset.i) === opts.answer;
        b.classList.add(right ? 'right' : 'wrong');
        feedback.textContent = right ? opts.right : opts.wrong;
        if (right && typeof opts.onRight === 'function') opts.onRight();
      });
    });
  }
  window.LessonKit = { quiz: quiz };
})();
)~";
}

// Drawn at 40 by 40, the size the lesson page gives its header image.
std::string logo_svg() {
  return R"~(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40" viewBox="0 0 40 40">
  <rect width="40" height="40" rx="10" fill="#0f766e"/>
  <path d="M10 12 h9 a3 3 0 0 1 3 3 v15 a3 3 0 0 0 -3 -3 h-9 z M30 12 h-6 v15 h6 z" fill="#ffffff"/>
</svg>
)~";
}

}  // namespace ml::demo
