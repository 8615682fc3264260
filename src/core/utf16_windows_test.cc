#include "core/utf16.h"

#include <gtest/gtest.h>

namespace {

using namespace ml;

// The one conversion every Windows seam uses (file names, system messages, adapter names,
// URLs and headers): Bengali and a letter past U+FFFF both ways, and what is refused.
TEST(Utf16, convertsBothWaysAndRefusesWhatIsNotUtf8) {
  struct Case {
    std::string_view utf8;
    std::wstring_view utf16;
  } cases[] = {
      {"", L""},
      {"state.json", L"state.json"},
      {"\xE0\xA6\xAC\xE0\xA6\xBE\xE0\xA6\x82\xE0\xA6\xB2\xE0\xA6\xBE", L"\u09AC\u09BE\u0982\u09B2\u09BE"},
      {"\xF0\x9F\x98\x80 a", L"\xD83D\xDE00 a"},  // U+1F600: a surrogate pair
      {std::string_view("a\0b", 3), std::wstring_view(L"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.utf8));
    EXPECT_EQ(utf16_of(c.utf8), std::wstring(c.utf16));
    EXPECT_EQ(utf8_of(c.utf16), c.utf8);
  }
  for (std::string_view bad : {"a\xFF", "\xE0\xA6", "\xC0\xAF", "\xED\xA0\x80"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_EQ(utf16_of(bad), std::nullopt);
  }
  EXPECT_EQ(utf16_lossy("a\xFF" "b\xE0\xA6"), L"a\xFFFD" L"b\xFFFD");
  EXPECT_EQ(utf16_lossy("\xE0\xA6\xAC"), L"\u09AC");
  EXPECT_EQ(utf8_of(L"a\xD800z"), "a\xEF\xBF\xBDz");
}

}  // namespace
