#include "search/tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ml;

namespace {

std::vector<std::string> texts(const std::vector<SearchWord>& words) {
  std::vector<std::string> out;
  for (const SearchWord& w : words) out.push_back(w.text);
  return out;
}

std::string key(const std::string& word) { return stem_word(fold_word(word)); }

}  // namespace

TEST(SearchWords, splitsOnEverythingButLettersDigitsAndJoiners) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {"।। , ?", {}},
      {"কোষ, কলা।কোষের॥ঘর", {"কোষ", "কলা", "কোষের", "ঘর"}},
      {"DNA হলো  জিনের বাহক!", {"DNA", "হলো", "জিনের", "বাহক"}},
      {"“কোষ” (কলা) মা-বাবা", {"কোষ", "কলা", "মা", "বাবা"}},
      // Candrabindu, anusvara, visarga, khanda ta, a nukta written apart: inside the word.
      {"চাঁদ বাংলা দুঃখ বিদ্যুৎ য\u09BCে", {"চাঁদ", "বাংলা", "দুঃখ", "বিদ্যুৎ", "য\u09BCে"}},
      // A point stays between two digits only.
      {"π = ৩.১৪ বা 3.14.", {"৩.১৪", "বা", "3.14"}},
      {"১.২.৩ ক.খ 3. .5 v2.0", {"১.২.৩", "ক", "খ", "3", "5", "v2.0"}},
      {"১৯৭১ সালে", {"১৯৭১", "সালে"}},
      // A joiner stays between two word characters, and is dropped at a word's edge.
      {"উত্\u200Cসব র\u200D্যাব", {"উত্\u200Cসব", "র\u200D্যাব"}},
      {"\u200Cকোষ\u200C \u200D", {"কোষ"}},
      {"ক\u200C\u200Dখ ক\u200C।", {"ক\u200C\u200Dখ", "ক"}},
      // Bengali currency and fraction signs, and other scripts, are not words.
      {"৳৫০ ৹ Привет", {"৫০"}},
      // Invalid UTF-8 separates words and is in none; a sequence cut short at the end too.
      {"কোষ\xff\xfeঘর \xe0\xa6", {"কোষ", "ঘর"}},
  };
  for (const Case& c : cases) {
    const std::vector<SearchWord> words = search_words(c.text);
    EXPECT_EQ(texts(words), c.words) << c.text;
    for (const SearchWord& w : words)
      EXPECT_EQ(c.text.substr(w.offset, w.text.size()), w.text) << c.text;
  }
  const std::vector<SearchWord> words = search_words("\u200Cab, কোষ");
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].offset, 3u);
  EXPECT_EQ(words[1].offset, 7u);
}

// Two spellings and whether they must meet: folded alone, or folded and stemmed.
TEST(SearchFold, spellingsMeetOrStayApart) {
  enum Level { fold, stem };
  struct Case {
    Level level;
    std::string a, b;
    bool equal;
  } cases[] = {
      // Vowel signs and nukta letters written in two parts.
      {fold, "ক\u09C7\u09BEষ", "ক\u09CBষ", true},
      {fold, "ব\u09C7\u09D7", "ব\u09CC", true},
      {fold, "বিষ\u09AF\u09BC", "বিষ\u09DF", true},
      {fold, "বা\u09A1\u09BCি", "বা\u09DCি", true},
      {fold, "আষা\u09A2\u09BC", "আষা\u09DD", true},
      {fold, "বা\u09DCি", "বাডি", false},
      // Joiners, khanda ta, a virama ending the word.
      {fold, "র\u200D্যাব", "র্যাব", true},
      {fold, "উত্\u200Cসব", "উৎসব", true},
      {fold, "উত্সব", "উৎসব", true},
      {fold, "উতসব", "উৎসব", false},
      {fold, "বিদ্যুৎ", "বিদ্যুত্", true},
      {fold, "বিদ্যুৎ", "বিদ্যুত", true},
      {fold, "বিদ্যুৎ", "বিদ্যু", false},
      // Long and short i and u.
      {fold, "শ্রেণি", "শ্রেণী", true},
      {fold, "সরকারি", "সরকারী", true},
      {fold, "বা\u09A1\u09BCী", "বাড়ি", true},
      {fold, "পূর্ব", "পুর্ব", true},
      {fold, "ঈদ", "ইদ", true},
      {fold, "ঊষা", "উষা", true},
      {fold, "কোষ", "কষ", false},
      {fold, "চাঁদ", "চাদ", false},
      // Digits and case.
      {fold, "১৯৭১", "1971", true},
      {fold, "৩.১৪", "3.14", true},
      {fold, "DNA", "dna", true},
      {fold, "১৯৭১", "১৯৭", false},
      // Inflections.
      {stem, "কোষগুলোর", "কোষ", true},
      {stem, "কোষের", "কোষ", true},
      {stem, "কোষটি", "কোষ", true},
      {stem, "কোষটির", "কোষ", true},
      {stem, "কোষগুলোকে", "কোষ", true},
      {stem, "কোষগুলিতে", "কোষ", true},
      {stem, "কোষে", "কোষ", true},
      {stem, "বিদ্যুতের", "বিদ্যুৎ", true},
      {stem, "বইয়ের", "বই", true},
      {stem, "বইতে", "বই", true},
      {stem, "বাংলায়", "বাংলা", true},
      {stem, "বাড়ীতে", "বাড়ি", true},
      {stem, "ছাত্ররা", "ছাত্র", true},
      {stem, "ছেলেরা", "ছেলে", true},
      {stem, "ছেলেদের", "ছেলেকে", true},
      {stem, "মাটির", "মাটি", true},
      {stem, "মাটিতে", "মাটী", true},
      {stem, "ভারতে", "ভারত", true},
      {stem, "দিকে", "দিক", true},
      {stem, "অধ্যায়ে", "অধ্যায়", true},
      {stem, "১০টি", "10", true},
      // Words that only end like an inflection, and inflections not cut.
      {stem, "সরকারি", "সরকার", false},
      {stem, "মাটি", "মা", false},
      {stem, "কোষা", "কোষ", false},
      {stem, "ছুটি", "ছু", false},
      {stem, "ত্রুটি", "ত্রু", false},
      {stem, "বৃষ্টি", "বৃষ", false},
      {stem, "কোটি", "কো", false},
      {stem, "ধারা", "ধা", false},
      {stem, "চেহারা", "চেহা", false},
      {stem, "অধ্যায়", "অধ্যা", false},
      {stem, "সময়", "সম", false},
      {stem, "থেকে", "থে", false},
      {stem, "মাকে", "মা", false},
      {stem, "বাবার", "বাবা", false},
      {stem, "3টি", "3", false},
  };
  for (const Case& c : cases) {
    const std::string a = c.level == fold ? fold_word(c.a) : key(c.a);
    const std::string b = c.level == fold ? fold_word(c.b) : key(c.b);
    EXPECT_EQ(a == b, c.equal) << c.a << " / " << c.b << " gave " << a << " / " << b;
    for (const std::string& w : {c.a, c.b}) {
      EXPECT_EQ(fold_word(fold_word(w)), fold_word(w)) << w;
      EXPECT_EQ(stem_word(key(w)), key(w)) << w;
    }
  }
}

TEST(SearchFold, stemsAndBytesThatAreNotUtf8) {
  struct Case {
    std::string word, stem;
  } cases[] = {
      {"কোষগুলোর", "কোষ"},
      {"বিদ্যুতের", "বিদ্যুত"},
      {"বা\u09A1\u09BCীতে", "বা\u09DCি"},  // ড় as one code point
      {"মাটি", "মাটি"},
      {"বৃষ্টি", "বৃষ্টি"},  // -টি after a virama is part of a conjunct
      {"DNA-র", "dna-র"},
      // Invalid bytes pass through folding and stemming as they are.
      {"AB\xff\xe0\xa6", "ab\xff\xe0\xa6"},
      {"কোষের\xff", "কোষের\xff"},
  };
  for (const Case& c : cases) EXPECT_EQ(key(c.word), c.stem) << c.word;
}
