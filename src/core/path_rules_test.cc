#include "core/path_rules.h"

#include <gtest/gtest.h>

#include <string>

using namespace ml;

// Every path is also tried as one segment where that means something: a path with a
// "/" is never one, and a segment refused alone is refused inside a path.
TEST(PathRules, confinedPathsAndSafeSegments) {
  struct Case {
    std::string path;
    bool path_ok;
    bool segment_ok;
  } cases[] = {
      {"x", true, true},
      {"ch-01", true, true},
      {"..a", true, true},
      {"a.b.c", true, true},
      {".hidden", true, true},
      {"বই.html", true, true},
      {"a/b.html", true, false},
      {"a/..b/c", true, false},
      {"a/./b", true, false},
      {"a//b", true, false},
      {"a/", true, false},
      {"console.js", true, true},
      {"com10", true, true},
      {"lpt", true, true},
      {"auxiliary/nul-x", true, false},
      {"a/con_b", true, false},
      // Outside the directory.
      {"", false, false},
      {".", true, false},  // the directory itself
      {"..", false, false},
      {"/x", false, false},
      {"../x", false, false},
      {"a/../b", false, false},
      {"a/..", false, false},
      // Another separator, a drive or a stream.
      {"a\\b", false, false},
      {"\\\\server\\share", false, false},
      {"C:/x", false, false},
      {"c:x", false, false},
      {"c:", false, false},
      {"a/b:c", false, false},
      {"a/b::$DATA", false, false},
      // Control characters.
      {std::string("a\0b", 3), false, false},
      {"a\tb", false, false},
      {"a/b\x1f", false, false},
      // Device names, in any case, with an extension or trailing spaces.
      {"con", false, false},
      {"CON", false, false},
      {"a/Nul.txt", false, false},
      {"aux.tar.gz", false, false},
      {"prn ", false, false},
      {"PRN  .txt", false, false},
      {"book/com1/x", false, false},
      {"LPT9.log", false, false},
      {"com0", false, false},
      {"COM\u00B9", false, false},
      {"conin$", false, false},
      {"a/CONOUT$.x", false, false},
      // The characters a Windows name cannot hold, wherever they stand.
      {"a\"b.html", false, false},
      {"book/k1/<i>.png", false, false},
      {"a>b", false, false},
      {"a/b|c/d", false, false},
      {"*.js", false, false},
      {"a?b=1", false, false},
      // What a URL reads otherwise is an ordinary name here.
      {"a#b/50%.png", true, false},
      {"a b&c=d;e'f!(g)+h,[i]{j}^k~l`m$n@o", true, true},
      // A final "." or space, which Windows drops.
      {"a.", false, false},
      {"a/.../b", false, false},
      {"a /b", false, false},
      {"x/name ", false, false},
      // The host of an external file keeps its port while more follows it,
      {"_ext/127.0.0.1:8443/cdn/lib.js", true, false},
      {"_ext/cdn.example:443/a", true, false},
      {"_ext/cdn.example:443", false, false},
      {"_ext/cdn.example:/a", false, false},
      {"_ext/cdn.example:44x/a", false, false},
      {"_ext/cdn.example:123456/a", false, false},
      {"_ext/a:1:2/a", false, false},
      {"_ext/con:80/a", false, false},
      {"_ext/h/a:80/b", false, false},
      {"x/h:80/b", false, false},
      // and the user part its URL names.
      {"_ext/user:secret@127.0.0.1:8443/cdn/lib.js", true, false},
      {"_ext/user@cdn.example/a", true, false},
      {"_ext/u:p@con/a", false, false},
      {"_ext/u:p@h:80", false, false},
      {"_ext/u*@h/a", false, false},
      {"_ext/h|x/a", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_confined_relative_path(c.path), c.path_ok);
    EXPECT_EQ(is_safe_path_segment(c.path), c.segment_ok);
  }
}

TEST(PathRules, foldJoinsNamesThatDifferOnlyInCase) {
  const std::pair<const char*, const char*> same[] = {
      {"Book/C1/Intro.HTML", "book/c1/intro.html"},
      {"ÀÉÎ.png", "àéî.png"},
      {"ĀŁŽ", "āłž"},
      {"ΑΒΓ/Ά", "αβγ/ά"},
      {"ДОМ/Ёж", "дом/ёж"},
      {"ＡＢ", "ａｂ"},
      {"ς", "σ"},
  };
  for (const auto& [a, b] : same) {
    SCOPED_TRACE(a);
    EXPECT_EQ(path_fold(a), path_fold(b));
  }
  const std::pair<const char*, const char*> apart[] = {
      {"a.png", "b.png"},
      {"İ", "i"},
      {"ß", "ss"},
      {"অ", "আ"},
      {"a\xC0", "a\xE0"},  // invalid bytes are kept as they are
  };
  for (const auto& [a, b] : apart) {
    SCOPED_TRACE(a);
    EXPECT_NE(path_fold(a), path_fold(b));
  }
  EXPECT_EQ(path_fold("বই/ক.HTML"), "বই/ক.html");
  EXPECT_EQ(path_fold("a\xFF" "B"), "a\xFF" "b");
}
