#pragma once
// The text rules that the search index and the search query share: what a word is, the
// one form two spellings of a word are matched in, and a light stem of that form. Pure
// functions of UTF-8 text; a byte that is not well-formed UTF-8 never crashes them.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ml {

// One word of a text, as it is written there, and the byte offset where it begins.
struct SearchWord {
  std::string text;
  std::size_t offset = 0;
};

// The words of `text` in order. A word is a run of Bengali letters and signs (vowel
// signs, virama, nukta, khanda ta, candrabindu, anusvara, visarga), Bengali digits and
// ASCII letters and digits; a ZWJ or ZWNJ between two of these stays inside the word,
// and so does a "." between two digits (৩.১৪, 3.14). Everything else, the danda and
// invalid UTF-8 included, separates words and belongs to none. Each word is the text's
// own bytes: text.substr(offset, word.size()) == word.
std::vector<SearchWord> search_words(std::string_view text);

// The one form a word is matched in, on the index and the query alike, so that the
// spellings Bengali writes two ways meet:
// - ে+া is ো and ে+ৗ is ৌ; য+়, ড+় and ঢ+় are the single letters য় ড় ঢ় (all
//   composed, one code point each);
// - ZWJ and ZWNJ are dropped; ৎ is ত্, and a virama ending the word is dropped
//   (বিদ্যুৎ, বিদ্যুত্ and বিদ্যুত fold alike);
// - ী is ি, ূ is ু, ঈ is ই and ঊ is উ;
// - Bengali digits are ASCII digits and ASCII letters are lower case.
// Every other code point, and every byte that is not well-formed UTF-8, stays as it is.
// Folding a folded word changes nothing.
std::string fold_word(std::string_view word);

// A light stem of a folded word: its inflections (-গুলো, -গুলোর, -টি, -টির, -দের,
// -রা, -কে, -তে, -ের, -য়, -ে, …) cut off one after another, longest first, so that
// কোষগুলোর, কোষের, কোষটি and কোষ meet. A cut is made only where it leaves at least two
// letters (a conjunct is one), does not follow a virama, and leaves no word of the
// keep list (মাটি, ছুটি, ধারা, অধ্যায়, …) cut further; a bare -র is cut only from a
// word of that list (মাটির). A word the rules do not reach (মাটি, কোষা, an ASCII word)
// is its own stem, and stemming a stem changes nothing.
std::string stem_word(std::string_view folded);

}  // namespace ml
