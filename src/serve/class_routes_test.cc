/*
 * Checks the class server's policy and its phone pages against one small shelf built in memory:
 * one book, its single chapter and two recorded files. A table of method and target pairs goes
 * through class_route and is compared by answer alone; a second test looks at the target and the
 * book id the route carries along. The last test renders the pages, searches them for exact
 * fragments, and feeds a link found there back into class_route, so that pages and policy cannot
 * drift apart.
 */
#include "serve/class_routes.h"

#include <gtest/gtest.h>

namespace {

using ml::ClassAnswer;

// Nothing here derives one part of the shelf from another, so the parts must be kept in step by
// hand: the chapter key stands in the book and in `chapters`, the cover in the book and in
// `files`. The refused rows of the table rest on what is left out, such as "bangla-7-ch1" and
// "covers/other.jpg".
ml::ClassShelf shelf() {
  ml::ClassShelf s;
  ml::ClassBook b;
  b.id = "bangla-6";
  b.title = "বাংলা";
  b.class_n = 6;
  b.class_label = "ষষ্ঠ শ্রেণি";
  b.cover = "covers/bangla-6.jpg";
  // Filled by position: key, number, label, title. Label and title are both strings, so swapping
  // those fields in ClassChapter would still compile here.
  b.chapters = {{"bangla-6-ch1", 1, "অধ্যায় ১", "পাখি"}};
  s.books.push_back(b);
  s.chapters = {"bangla-6-ch1"};
  s.files = {"covers/bangla-6.jpg", "_next/static/app.js"};
  return s;
}

// An answer of `site` means only that the router is asked, not that a file exists:
// "/book/bangla-6-ch1/lesson/intro" expects it although `files` holds no such path. The row with
// "bangla-6-ch10" begins with the recorded key "bangla-6-ch1", so it fails if keys are ever
// compared as prefixes instead of whole segments.
TEST(ClassRoute, answersOnlyTheSiteAndThePhonePages) {
  struct Case {
    const char* method;
    const char* target;
    ClassAnswer answer;
  } cases[] = {
      // The phone pages.
      {"GET", "/", ClassAnswer::home},
      {"HEAD", "/index.html", ClassAnswer::home},
      {"GET", "/?from=qr", ClassAnswer::home},
      {"GET", "/_class/book/bangla-6", ClassAnswer::book},
      {"GET", "/_class/book/bangla-7", ClassAnswer::not_found},
      {"GET", "/_class/book/", ClassAnswer::not_found},
      {"GET", "/_class/bengali.woff2", ClassAnswer::font},
      // An installed chapter, its files, and what lessons load beside them.
      {"GET", "/book/bangla-6-ch1/lesson/intro", ClassAnswer::site},
      {"HEAD", "/book/bangla-6-ch1/media/a%20b.mp3", ClassAnswer::site},
      {"GET", "/book/bangla-6-ch1", ClassAnswer::site},
      {"GET", "/covers/bangla-6.jpg", ClassAnswer::site},
      {"GET", "/_next/static/app.js?v=3", ClassAnswer::site},
      {"GET", "/_ext/cdn.jsdelivr.net/npm/x@1/x.js", ClassAnswer::site},
      {"GET", "/_ext/fonts.gstatic.com/s/a.woff2", ClassAnswer::site},
      {"GET", "/npm/x@1/x.js", ClassAnswer::site},
      {"GET", "/api/progress", ClassAnswer::site},
      // Methods: GET and HEAD alone, whatever the path.
      {"POST", "/book/bangla-6-ch1/lesson/intro", ClassAnswer::not_allowed},
      {"PUT", "/", ClassAnswer::not_allowed},
      {"OPTIONS", "/", ClassAnswer::not_allowed},
      {"DELETE", "/book/bangla-6-ch1", ClassAnswer::not_allowed},
      {"get", "/", ClassAnswer::not_allowed},
      // A chapter not recorded (being downloaded, or removed), and other site files.
      {"GET", "/book/bangla-7-ch1/lesson/intro", ClassAnswer::not_found},
      {"GET", "/book/bangla-6-ch10/lesson/intro", ClassAnswer::not_found},
      {"GET", "/book/", ClassAnswer::not_found},
      {"GET", "/covers/other.jpg", ClassAnswer::not_found},
      {"GET", "/_ext/evil.example/x.js", ClassAnswer::not_found},
      {"GET", "/_ext/cdn.jsdelivr.net/", ClassAnswer::not_found},
      // The application's own pages, commands, events, logs, token paths and files.
      {"GET", "/app.js", ClassAnswer::not_found},
      {"GET", "/index.html/../app.js", ClassAnswer::not_found},
      {"GET", "/_ipc/library", ClassAnswer::not_found},
      {"GET", "/_events", ClassAnswer::not_found},
      {"GET", "/_log", ClassAnswer::not_found},
      {"GET", "/4f0c2a9e1b7d4c3a8e6f5d2b1a0c9e8f7d6b5a4c3e2f1a0b9c8d7e6f5a4b3c2d/book/bangla-6-ch1/a.mp3",
       ClassAnswer::not_found},
      {"GET", "/state.json", ClassAnswer::not_found},
      {"GET", "/settings.json", ClassAnswer::not_found},
      {"GET", "/login", ClassAnswer::not_found},
      // Traversal, in every spelling.
      {"GET", "/book/bangla-6-ch1/../../state.json", ClassAnswer::not_found},
      {"GET", "/book/bangla-6-ch1/%2e%2e/%2e%2e/state.json", ClassAnswer::not_found},
      {"GET", "/book/bangla-6-ch1/..%2F..%2Fstate.json", ClassAnswer::not_found},
      {"GET", "/book/bangla-6-ch1/..%5C..%5Cstate.json", ClassAnswer::not_found},
      {"GET", "/book/bangla-6-ch1\\..\\..\\state.json", ClassAnswer::not_found},
      {"GET", "//book/bangla-6-ch1/lesson/intro", ClassAnswer::not_found},
      {"GET", "/book//bangla-6-ch1/lesson/intro", ClassAnswer::not_found},
      {"GET", "/book/bangla-6-ch1/a%00.html", ClassAnswer::not_found},
      {"GET", "/book/bangla-6-ch1/%ff.html", ClassAnswer::not_found},
      {"GET", "/_ext/cdn.jsdelivr.net/../../state.json", ClassAnswer::not_found},
      {"GET", "http://192.168.1.20:8080/state.json", ClassAnswer::not_found},
      {"GET", "*", ClassAnswer::not_found},
      {"GET", "", ClassAnswer::not_found},
  };
  const ml::ClassShelf s = shelf();
  for (const Case& c : cases) {
    // All rows share one EXPECT line, so the trace is what tells which method and target failed.
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(ml::class_route(c.method, c.target, s).answer, c.answer);
  }
}

TEST(ClassRoute, routerGetsTheTargetAsSentAndTheBookPageItsId) {
  const ml::ClassShelf s = shelf();
  // The query stays because the router needs it, while the fragment goes: "?v=3#x" is handed on as
  // "?v=3".
  EXPECT_EQ(ml::class_route("GET", "/_next/static/app.js?v=3#x", s).target, "/_next/static/app.js?v=3");
  EXPECT_EQ(ml::class_route("GET", "/_class/book/bangla-6", s).book, "bangla-6");
}

TEST(ClassPages, linkOnlyToPathsTheRoutesAnswer) {
  const ml::ClassShelf s = shelf();
  const std::string home = ml::class_home_page(s);
  EXPECT_NE(home.find("href=\"/_class/book/bangla-6\""), std::string::npos);
  // The cover's address stands inside a style attribute, so its quotes are expected as "&quot;",
  // which the browser turns back into quotes before it reads the style.
  EXPECT_NE(home.find("url(&quot;/covers/bangla-6.jpg&quot;)"), std::string::npos);
  EXPECT_NE(home.find("১টি অধ্যায়"), std::string::npos);
  const auto book = ml::class_book_page(s, "bangla-6");
  // ASSERT and not EXPECT, because the next check dereferences the optional and must not run when
  // the page is absent.
  ASSERT_TRUE(book);
  EXPECT_NE(book->find("href=\"/book/bangla-6-ch1/lesson/intro\""), std::string::npos);
  EXPECT_EQ(ml::class_route("GET", "/book/bangla-6-ch1/lesson/intro", s).answer, ClassAnswer::site);
  EXPECT_FALSE(ml::class_book_page(s, "nope"));
  // Titles are text, never markup.
  ml::ClassShelf odd = s;
  odd.books[0].title = "<script>x</script>";
  // Searches the whole page, so it would also fail if the home page ever gained a plain "<script>"
  // element of its own.
  EXPECT_EQ(ml::class_home_page(odd).find("<script>"), std::string::npos);
  // A cover's colour stays a colour: nothing of the catalogue's value reaches past it.
  const struct { const char* given; const char* drawn; } colours[] = {
      {"#e07b39", "background-color:#e07b39\""},
      {"rgb(10, 20, 30)", "background-color:rgb(10, 20, 30)\""},
      {"red;background-image:url(http://x/y.png)", "background-color:#0f766e\""},
      {"url(http://x/y.png)", "background-color:#0f766e\""},
      {"red\" onclick=\"x", "background-color:#0f766e\""},
  };
  odd.books[0].cover.clear();
  for (const auto& c : colours) {
    SCOPED_TRACE(c.given);
    // Each expected value ends with the quote that closes the attribute, so the colour must be the
    // last thing in the style. The refused values are expected to give way entirely to "#0f766e":
    // keeping just the "red" of the third row would fail too.
    odd.books[0].color = c.given;
    EXPECT_NE(ml::class_home_page(odd).find(c.drawn), std::string::npos);
  }
}

}  // namespace
