// Paths that try to leave the site directory, in every form and every place a server
// or a damaged state file can put them: nothing is written, read or deleted outside.
#include <gtest/gtest.h>

#include "download/fetch.h"
#include "hardening/hardening.h"
#include "serve/serve.h"

namespace ml::hardening {
namespace {

constexpr const char* kBook = "class-9__b";
const Json kWholeBook = Json{{"books", {kBook}}, {"chapters", nullptr}};

// The forms a path can take to leave its directory.
const std::vector<std::string> kEscapes = {
    "../x",      "../../sentinel.txt", "/abs/x",     "/tmp/ml-harden-abs", "a/../../x",
    "a/../../../sentinel.txt",          "a\\..\\..\\x", "a\\b",       "C:x",
    "C:/x",      "..",                 "a/..",       std::string("a/\0b", 4),
    "book/k1/../../../x",
};

void expect_no_strays(const Sandbox& s) { EXPECT_EQ(s.strays(), std::vector<std::string>{}); }

TEST(EscapingPaths, everyPlaceOfAFilePathRefusesThemWithBadPath) {
  enum Place { Shared, Chapter, Cover };
  for (const std::string& path : kEscapes) {
    for (Place place : {Shared, Chapter, Cover}) {
      SCOPED_TRACE("path " + Json(path).dump(-1, ' ', false, Json::error_handler_t::replace) +
                   " place " + std::to_string(place));
      Sandbox s;
      Docs d;
      Json entry = Json::array({path, 4, content_hash("evil")});
      s.server->route("/" + path, fixture::text("evil"));
      if (place == Shared) d.shared["files"] = Json::array({entry});
      if (place == Chapter) d.book["chapters"]["k1"] = Json::array({entry});
      if (place == Cover) d.book["cover"] = entry;
      d.publish(s);
      auto done = s.run_job(kWholeBook);
      ASSERT_TRUE(done.ok()) << done.error();
      EXPECT_EQ(*done, Json({{"ok", false}, {"error", "bad path"}, {"kind", "bad_path"}}));
      EXPECT_FALSE(fs::exists("/tmp/ml-harden-abs"));
      EXPECT_FALSE(fs::exists("/abs/x"));
      expect_no_strays(s);
    }
  }
}

TEST(EscapingPaths, externalUrlsThatClimbOutAreRefused) {
  for (std::string url : {"https://../x", "https://h/../../x", "https://h/a/../../../x",
                          "https://h\\..\\..\\x", "https://.."}) {
    SCOPED_TRACE(url);
    Sandbox s;
    Docs d;
    d.shared["ext"] = Json{{url, Json::array({1, "h"})}};
    d.publish(s);
    auto done = s.run_job(kWholeBook);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(*done, Json({{"ok", false}, {"error", "bad path"}, {"kind", "bad_path"}}));
    expect_no_strays(s);
  }
}

// A name some system cannot hold fails the plan on every system, before any file is
// fetched: a library copied from one computer to another must hold only names both
// can. Many good files come first, more than the job fetches at once.
TEST(EscapingPaths, namesWindowsCannotHoldAreRefusedBeforeAFileIsFetched) {
  for (const char* bad : {"a\"b.html", "<b>.html", "a>b.html", "a|b.js", "*.css", "a?x=1.html"}) {
    SCOPED_TRACE(bad);
    Sandbox s;
    Docs d;
    Json files = Json::array();
    for (int i = 0; i < 40; ++i)
      files.push_back(s.serve_file("book/k1/p" + std::to_string(i) + ".html", "page"));
    files.push_back(s.serve_file(std::string("book/k1/") + bad, "odd"));
    d.book["chapters"]["k1"] = files;
    d.publish(s);
    auto done = s.run_job(kWholeBook);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(*done, Json({{"ok", false}, {"error", "bad path"}, {"kind", "bad_path"}}));
    EXPECT_EQ(s.server->hits("/book/k1/p0.html"), 0);
    EXPECT_EQ(tree(s.site), std::set<std::string>{});
    expect_no_strays(s);
  }
}

// A legal name holding what a URL reads otherwise ("#" a fragment, "%" an escape, "?"
// a query, a space) reaches the server as that very name, and downloads.
TEST(EscapingPaths, namesAUrlWouldMisreadDownloadAsThemselves) {
  const std::vector<std::string> names = {"book/k1/a#b.html", "book/k1/50%.css", "book/k1/a%41.png",
                                          "book/k1/two words.html", "book/k1/x%2fy.js",
                                          "book/k1/a&b=c;d+e.html", "book/k1/ক খ#১.html"};
  Sandbox s;
  Docs d;
  Json files = Json::array();
  // Each name is served only under itself: a misread URL finds nothing.
  for (const std::string& name : names) files.push_back(s.serve_file(name, "bytes of " + name));
  d.book["chapters"]["k1"] = files;
  d.publish(s);
  auto done = s.run_job(kWholeBook);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, Json({{"ok", true}}));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_file(s.site / name), "bytes of " + name);
    EXPECT_EQ(s.server->hits("/" + name), 1);
  }
  expect_no_strays(s);
}

// "%2e%2e" is only a strange name while it is stored text: it stays inside the site.
TEST(EscapingPaths, percentEscapesAreStoredAsTheirOwnText) {
  Sandbox s;
  Docs d;
  // The server sees the escapes decoded; it answers under every spelling.
  Json entry = s.serve_file("book/k1/%2e%2e/x.html", "inside");
  s.server->route("/book/k1/../x.html", fixture::text("inside"));
  s.server->route("/book/x.html", fixture::text("inside"));
  d.book["chapters"]["k1"] = Json::array({entry});
  d.publish(s);
  auto done = s.run_job(kWholeBook);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, Json({{"ok", true}}));
  EXPECT_EQ(read_file(s.site / "book/k1/%2e%2e/x.html"), "inside");
  expect_no_strays(s);
}

// Chapter keys, book ids and covers from the catalogue are recorded as given; removing
// the book later must not delete anything outside the book's own places.
TEST(EscapingPaths, removalOfAHostileBookDeletesNothingOutside) {
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"..", "/../../sentinel.txt"}, {"../..", "/../sentinel.txt"}, {"", "//"},
      {".", "/"}, {"../../..", "/.."}, {"a/../..", "/book"},
      {"..\\..", "/a\\..\\..\\sentinel.txt"}, {"/", "/C:x"}};
  for (const auto& [key, cover] : hostile) {
    {
      Sandbox s;
      write_file(s.site / "book/other/keep.html", "keep");
      write_file(s.site / "shared/keep.css", "keep");
      Docs d;
      auto& book = d.manifest["classes"][0]["books"][0];
      book["cover"] = cover;
      book["chapters"][0]["key"] = key;
      d.book["chapters"] = Json{{key, Json::array()}};
      d.publish(s);
      auto done = s.run_job(kWholeBook);
      ASSERT_TRUE(done.ok()) << done.error();
      ASSERT_EQ(*done, Json({{"ok", true}}));
      auto removed = dispatch(*s.app, "remove_book", Json{{"id", kBook}});
      ASSERT_TRUE(removed.ok()) << removed.error();
      EXPECT_EQ(read_file(s.site / "book/other/keep.html"), "keep");
      EXPECT_EQ(read_file(s.site / "shared/keep.css"), "keep");
      EXPECT_TRUE(fs::exists(s.data / "state.json"));
      expect_no_strays(s);
    }
  }
}

// A damaged or hand-edited state file may list paths outside the site; an update that
// drops them must not delete them.
TEST(EscapingPaths, anUpdateNeverDeletesRecordedPathsOutsideTheSite) {
  Sandbox s;
  write_file(s.root / "victim.txt", "victim");
  Local lib;
  LocalBook b;
  b.id = kBook;
  LocalChapter c;
  c.hash = "old";
  for (std::string p : {"../victim.txt", "../../victim.txt", "/tmp/ml-harden-victim", "a/../../victim.txt"})
    c.files.push_back(FileEntry{p, 1, "h"});
  b.chapters["k1"] = c;
  lib.books[kBook] = b;
  s.app->library = std::make_shared<const Local>(lib);
  write_file("/tmp/ml-harden-victim", "victim");
  Docs d;
  d.publish(s);
  auto done = s.run_job(kWholeBook);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, Json({{"ok", true}}));
  EXPECT_EQ(read_file(s.root / "victim.txt"), "victim");
  EXPECT_EQ(read_file("/tmp/ml-harden-victim"), "victim");
  fs::remove("/tmp/ml-harden-victim");
}

// The router reads nothing outside the site, whatever the request spells.
TEST(EscapingPaths, theRouterServesNothingFromOutside) {
  Sandbox s;
  write_file(s.site / "inside.txt", "inside");
  write_file(s.data / "state.json", "STATE-SECRET");
  for (std::string uri : {"/../sentinel.txt", "/%2e%2e/sentinel.txt", "/%2E%2E/%2e%2e/sentinel.txt",
                          "/..%2fsentinel.txt", "/..%5csentinel.txt", "/%5c..%5c..%5csentinel.txt",
                          "//../sentinel.txt", "/_ext/../../state.json", "/_ext/%2e%2e/%2e%2e/state.json",
                          "/npm/../../../state.json", "/C:/x", "/a%00/../../state.json",
                          "/book/%2e%2e/%2e%2e/state.json", "/..", "/%2e%2e", "/_ext/..?q",
                          "mirolanta://localhost/../state.json", "http://h:1/%2e%2e/state.json"}) {
    SCOPED_TRACE(uri);
    SchemeResponse r = serve_request(*s.app, SchemeRequest{"GET", uri, {}, ""});
    EXPECT_TRUE(r.status == 400 || r.status == 404) << r.status;
    EXPECT_EQ(r.body.find("STATE-SECRET"), std::string::npos);
    EXPECT_EQ(r.body.find("sentinel:"), std::string::npos);
  }
}

// An external URL with a port and user information is stored under its own spelling
// and served back from there.
TEST(ExternalUrls, portAndUserinfoStayInsideTheExtFolder) {
  Sandbox s(/*https=*/true);
  Docs d;
  s.server->route("/cdn/lib.js", fixture::text("lib();"));
  const std::string host = s.origin().substr(std::string("https://").size());
  const std::string url = "https://user:secret@" + host + "/cdn/lib.js";
  d.shared["ext"] = Json{{url, Json::array({6, content_hash("lib();")})}};
  d.publish(s);
  auto done = s.run_job(kWholeBook);
  ASSERT_TRUE(done.ok()) << done.error();
  ASSERT_EQ(*done, Json({{"ok", true}}));
  const std::string rel = *ext_local_path(url);
  EXPECT_EQ(rel, "_ext/user:secret@" + host + "/cdn/lib.js");
  EXPECT_EQ(read_file(s.site / rel), "lib();");
  SchemeResponse r = serve_request(*s.app, SchemeRequest{"GET", "/" + rel, {}, ""});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "lib();");
  EXPECT_EQ(s.strays(), std::vector<std::string>{});
}

}  // namespace
}  // namespace ml::hardening
