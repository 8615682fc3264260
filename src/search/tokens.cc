#include "search/tokens.h"

#include "core/text.h"

#include <algorithm>
#include <utility>

namespace ml {
namespace {

constexpr char32_t kZwnj = 0x200C, kZwj = 0x200D;
constexpr char32_t kVirama = 0x09CD, kNukta = 0x09BC;
// A byte that is not well-formed UTF-8, kept as itself: past every code point.
constexpr char32_t kRawByte = 0x110000;

// The code point at `pos`, and how many bytes it takes; a byte that does not begin a
// well-formed sequence is read alone as kRawByte + the byte.
struct Decoded {
  char32_t cp;
  int len;
};
Decoded decode(std::string_view s, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const auto* end = reinterpret_cast<const unsigned char*>(s.data()) + s.size();
  const int n = utf8_sequence(p, end);
  if (n <= 0) return {kRawByte + p[0], 1};
  if (n == 1) return {p[0], 1};
  char32_t cp = p[0] & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (int i = 1; i < n; ++i) cp = (cp << 6) | (p[i] & 0x3F);
  return {cp, n};
}

void encode(char32_t cp, std::string& out) {
  if (cp >= kRawByte) {
    out += static_cast<char>(cp - kRawByte);
  } else {
    append_utf8(out, cp);
  }
}

std::u32string code_points(std::string_view s) {
  std::u32string cps;
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode(s, i);
    cps += d.cp;
    i += d.len;
  }
  return cps;
}

std::string utf8(std::u32string_view cps) {
  std::string out;
  for (char32_t cp : cps) encode(cp, out);
  return out;
}

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_bengali_digit(char32_t c) { return c >= 0x09E6 && c <= 0x09EF; }
bool is_digit(char32_t c) { return is_ascii_digit(c) || is_bengali_digit(c); }
bool is_ascii_alnum(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The Bengali letters that begin a letter of their own: independent vowels and consonants,
// khanda ta, the nukta letters, vocalic RR and LL, the Assamese ra and wa.
bool is_bengali_base(char32_t c) {
  return (c >= 0x0985 && c <= 0x09B9) || c == 0x09CE || (c >= 0x09DC && c <= 0x09DF) ||
         c == 0x09E0 || c == 0x09E1 || c == 0x09F0 || c == 0x09F1;
}
// The signs that go with a letter: candrabindu, anusvara, visarga, nukta, avagraha,
// the vowel signs, virama, the au length mark, the vocalic L vowel signs.
bool is_bengali_sign(char32_t c) {
  return (c >= 0x0981 && c <= 0x0983) || (c >= 0x09BC && c <= 0x09CD) || c == 0x09D7 ||
         c == 0x09E2 || c == 0x09E3;
}
bool is_word_char(char32_t c) {
  return is_ascii_alnum(c) || is_bengali_base(c) || is_bengali_sign(c) || is_bengali_digit(c);
}

bool is_vowel_sign(char32_t c) {
  return (c >= 0x09BE && c <= 0x09CC) || c == 0x09D7 || c == 0x09E2 || c == 0x09E3;
}
bool is_independent_vowel(char32_t c) {
  return (c >= 0x0985 && c <= 0x0994) || c == 0x09E0 || c == 0x09E1;
}
bool is_consonant(char32_t c) { return is_bengali_base(c) && !is_independent_vowel(c); }

}  // namespace

std::vector<SearchWord> search_words(std::string_view text) {
  std::vector<SearchWord> words;
  std::size_t start = 0, end = 0;  // the current word's bytes; empty when none
  bool in_word = false;
  char32_t last = 0;  // the current word's last code point
  auto close = [&] {
    if (in_word) words.push_back({std::string(text.substr(start, end - start)), start});
    in_word = false;
  };
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    const std::size_t next = i + d.len;
    if (is_word_char(d.cp)) {
      if (!in_word) start = i, in_word = true;
      end = next;
      last = d.cp;
    } else if (in_word && (d.cp == kZwj || d.cp == kZwnj || d.cp == '.') && next < text.size()) {
      // A joiner stays between two word characters, a point between two digits; the
      // run of joiners before the next character is looked at as a whole.
      std::size_t j = next;
      Decoded after = decode(text, j);
      if (d.cp != '.')
        while ((after.cp == kZwj || after.cp == kZwnj) && j + after.len < text.size())
          j += after.len, after = decode(text, j);
      const bool joins = d.cp == '.' ? is_digit(last) && is_digit(after.cp)
                                     : is_word_char(after.cp);
      if (joins) {
        end = j;  // the next pass takes `after` into the word
        i = j;
        continue;
      }
      close();
    } else {
      close();
    }
    i = next;
  }
  close();
  return words;
}

std::string fold_word(std::string_view word) {
  std::u32string in;
  for (char32_t c : code_points(word))
    if (c != kZwj && c != kZwnj) in += c;
  std::u32string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char32_t c = in[i];
    const char32_t next = i + 1 < in.size() ? in[i + 1] : 0;
    if (c == 0x09C7 && (next == 0x09BE || next == 0x09D7)) {  // ে+া, ে+ৗ
      out += next == 0x09BE ? 0x09CB : 0x09CC;
      ++i;
    } else if (next == kNukta && (c == 0x09AF || c == 0x09A1 || c == 0x09A2)) {  // য ড ঢ
      out += c == 0x09AF ? 0x09DF : c == 0x09A1 ? 0x09DC : 0x09DD;
      ++i;
    } else if (c == 0x09CE) {  // ৎ
      out += 0x09A4;
      out += kVirama;
    } else if (c == 0x09C0 || c == 0x09C2 || c == 0x0988 || c == 0x098A) {  // ী ূ ঈ ঊ
      out += c - 1;
    } else if (is_bengali_digit(c)) {
      out += U'0' + (c - 0x09E6);
    } else if (c >= 'A' && c <= 'Z') {
      out += c - 'A' + 'a';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == kVirama) out.pop_back();
  return utf8(out);
}

namespace {

// Words that only end like an inflection: never cut further.
constexpr std::string_view kKeep[] = {
    "মাটি",   "বাটি",   "ছুটি",   "রুটি",   "দেরি",    "পরিপাটি", "ত্রুটি",
    "ধারা",   "ছড়া",    "চেহারা", "পাহারা", "ইশারা",   "কিনারা",  "ফোয়ারা",
    "বেচারা", "সাহারা", "পরোটা",  "অধ্যায়", "উপায়",    "পর্যায়",  "বিদায়",
    "সহায়",   "অসহায়",  "সম্প্রদায়",
};

// What must stand just before a suffix for it to be cut.
enum class After {
  anything,    // but a virama
  consonant,   // a suffix that begins with a vowel sign
  vowel,       // a vowel sign or an independent vowel: -তে and -য় of vowel-final words
  kept_word,   // only when a word of the keep list remains
};
struct Suffix {
  std::string_view text;
  After after;
};
// Longest first; each cut leaves a word the next pass may cut again (কোষগুলোকে:
// -কে, then -গুলো).
constexpr Suffix kSuffixes[] = {
    {"গুলোর", After::anything}, {"গুলির", After::anything}, {"গুলো", After::anything},
    {"গুলি", After::anything},  {"খানা", After::anything},  {"খানি", After::anything},
    {"টির", After::anything},   {"টার", After::anything},   {"দের", After::anything},
    {"এর", After::anything},    {"টি", After::anything},    {"টা", After::anything},
    {"রা", After::anything},    {"কে", After::anything},    {"তে", After::vowel},
    {"ের", After::consonant},   {"য়", After::vowel},         {"ে", After::consonant},
    {"র", After::kept_word},
};

// The tables as stemming compares them: folded, whichever way their source spells a
// letter (য় as one code point or as য and nukta).
struct Tables {
  std::vector<std::u32string> keep;
  std::vector<std::pair<std::u32string, After>> suffixes;
};
const Tables& tables() {
  static const Tables t = [] {
    Tables t;
    for (std::string_view w : kKeep) t.keep.push_back(code_points(fold_word(w)));
    for (const Suffix& s : kSuffixes)
      t.suffixes.emplace_back(code_points(fold_word(s.text)), s.after);
    return t;
  }();
  return t;
}
bool kept(std::u32string_view w) {
  const auto& keep = tables().keep;
  return std::find(keep.begin(), keep.end(), w) != keep.end();
}

// The letters of a word: each independent vowel, consonant, digit or ASCII letter but a
// consonant joined to the one before it by a virama, so that a conjunct counts once.
int letters(std::u32string_view w) {
  int n = 0;
  for (std::size_t i = 0; i < w.size(); ++i)
    if ((is_bengali_base(w[i]) || is_digit(w[i]) || is_ascii_alnum(w[i])) &&
        !(i > 0 && w[i - 1] == kVirama))
      ++n;
  return n;
}

bool may_cut(std::u32string_view stem, After after) {
  if (stem.empty() || stem.back() == kVirama) return false;
  if (kept(stem)) return true;
  if (letters(stem) < 2) return false;
  switch (after) {
    case After::anything: return true;
    case After::consonant: return is_consonant(stem.back());
    case After::vowel: return is_vowel_sign(stem.back()) || is_independent_vowel(stem.back());
    case After::kept_word: return false;
  }
  return false;
}

}  // namespace

std::string stem_word(std::string_view folded) {
  std::u32string w = code_points(folded);
  for (bool cut = true; cut && !kept(w);) {
    cut = false;
    for (const auto& [suffix, after] : tables().suffixes) {
      if (w.size() <= suffix.size() || !std::u32string_view(w).ends_with(suffix)) continue;
      const std::u32string_view stem = std::u32string_view(w).substr(0, w.size() - suffix.size());
      if (!may_cut(stem, after)) continue;
      w.resize(stem.size());
      cut = true;
      break;
    }
  }
  return utf8(w);
}

}  // namespace ml
