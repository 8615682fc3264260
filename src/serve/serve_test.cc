/*
 * Runs the router over a throwaway site folder and compares its answers with expected status,
 * headers and bytes. The fixture gives each test its own folder and router context; a test writes
 * the files it needs, asks for a URI by calling serve_request directly, and reads the answer
 * either from memory or through the open file it carries. Tests that need a home address, a list
 * of reader origins or a set of permitted files set them on the context before asking. The
 * constants near the top are the expected pages, written out separately from the code under test,
 * so a change to a served page has to be made here as well. Helpers that work on text alone are
 * tested without the fixture's folder.
 */
#include "serve/serve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "core/files.h"
#include "core/text.h"
#include "fixture/links.h"
#include "fixture/platform.h"

namespace ml {
namespace {

namespace fs = std::filesystem;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The link expected inside lesson pages, followed by a style rule that hides elements of class
// mlr-btn. The raw string needs the ~ in its delimiter because the text itself contains a closing
// parenthesis followed by a quote, after .55, which would end a plain raw string there.
const std::string kHomeLink =
    R"~(<a href="/" id="ml-desktop-home" style="position:fixed;right:16px;bottom:16px;z-index:2147480000;display:inline-flex;align-items:center;gap:8px;padding:9px 16px 9px 12px;border-radius:999px;background:#23201c;color:#fff8ea;font:700 15px/1.2 'Noto Serif Bengali',system-ui,sans-serif;text-decoration:none;box-shadow:0 8px 24px -8px rgba(0,0,0,.55)"><svg width="20" height="20" viewBox="0 0 24 24" aria-hidden="true"><path d="M4 5.5h6.5a2 2 0 0 1 2 2V19a2 2 0 0 0-2-2H4zM20 5.5h-6.5a2 2 0 0 0-2 2V19a2 2 0 0 1 2-2H20z" fill="none" stroke="#ffd58a" stroke-width="2" stroke-linejoin="round"/></svg>আমার তাক</a><style>.mlr-btn{display:none!important}</style>)~";

// The address expected in generated pages while no home has been told. It is the fixture's
// pages_origin followed by /index.html, so the two must change together.
const std::string kHome = "http://pages.test/index.html";

// The page expected for the root. Its script turns the fragment of an old address into a new one:
// #class-5/bangla gives m[1] = 5 and m[2] = bangla, so the browser goes to #book/class-5__bangla.
// A fragment that does not match, or none, leads to #shelf.
const std::string kIndexPage =
    R"~(<!doctype html><meta charset="utf-8"><script>var m=location.hash.match(/^#class-(\d+)\/([a-z0-9-]+)/);location.replace("http://pages.test/index.html" + (m ? "#book/class-" + m[1] + "__" + m[2] : "#shelf"))</script>)~";

// Builds the expected explanation page. Title, paragraph and href are inserted as they are, so
// callers pass finished HTML. The default href is built from kHome at each call.
std::string explanation(const std::string& title, const std::string& paragraph,
                        const std::string& href = kHome + "#shelf") {
  // The title goes in twice, as the page title and as the heading. The \n escapes are part of the
  // expected bytes, while the breaks between the adjacent literals add nothing to the page.
  return "<!doctype html><html lang=\"bn\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
         "content=\"width=device-width,initial-scale=1\"><title>" +
         title +
         "</title>\n<style>body{margin:0;min-height:100vh;display:grid;place-items:center;"
         "background:#fbf4e6;color:#23201c;font-family:'Noto Serif Bengali',system-ui,sans-serif}"
         "main{max-width:34rem;padding:2rem;text-align:center;line-height:1.8}h1{font-size:1.6rem;"
         "margin:0 0 .6rem}a{display:inline-block;margin-top:1rem;background:#0f766e;color:#fff;"
         "padding:.6rem 1.2rem;border-radius:12px;text-decoration:none;font-weight:700}</style>\n"
         "<link rel=\"stylesheet\" href=\"/_ext/fonts.googleapis.com/css2?family=Noto+Serif+Bengali:"
         "wght@400;500;600;700;800&display=swap\"></head>\n<body><main><h1>" +
         title + "</h1>" + paragraph + "<a href=\"" + href +
         "\">আমার তাকে ফিরে যাও</a></main></body></html>";
}

// Computed at start-up through the default argument of explanation, which reads kHome. Within one
// source file such constants are initialised in the order they are written, so kHome has to stay
// above this.
const std::string kWebsiteOnlyPage = explanation(
    "এই অংশটি শুধু ওয়েবসাইটে",
    "<p>লগইন, ড্যাশবোর্ড আর এ ধরনের পাতা ইন্টারনেটে mirolanta.org ওয়েবসাইটে খোলো। অ্যাপে আছে "
    "তোমার ডাউনলোড করা বইগুলো।</p>");

const std::string kNotDownloadedPage = explanation(
    "এই অধ্যায়টি এখনো ডাউনলোড করা হয়নি",
    "<p>অ্যাপের <b>বই ডাউনলোড</b> অংশ থেকে বইটি নামিয়ে নিলে অধ্যায়টি ইন্টারনেট ছাড়াই খুলবে।</p>");

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kJs = "text/javascript; charset=utf-8";
constexpr const char* kCss = "text/css; charset=utf-8";
constexpr const char* kBin = "application/octet-stream";
// The type of the "not downloaded" answers. The 400 answers and the 204 of the log route carry a
// bare text/plain without a charset, which is why those rows spell the type out.
constexpr const char* kPlain404 = "text/plain; charset=utf-8";

// Owns the site folder and the context for one test. GoogleTest makes a new object for each test,
// so changes to app_ do not carry over to the next one.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps runs at the same time from sharing a folder, and the test name shows
    // which test a leftover folder belongs to. The site is one level below root_, which leaves
    // room for files that lie outside the site but are still removed at the end.
    root_ = fs::temp_directory_path() /
            ("serve_test_" + std::to_string(std::random_device{}()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    app_.site_dir = root_ / "site";
    app_.pages_origin = "http://pages.test";
    // An AppHome that has been told nothing, so generated pages fall back to pages_origin. Copies
    // of the context share this object.
    app_.home = std::make_shared<AppHome>();
    fs::create_directories(app_.site_dir);
  }
  // remove_all deletes a symbolic link itself and not what it points to. That matters here,
  // because one test puts a link to the root of the filesystem inside the site.
  void TearDown() override { fs::remove_all(root_); }

  // Writes one file of the site, replacing an earlier one of the same name. The name is UTF-8 with
  // forward slashes, relative to site_dir.
  void put(const std::string& rel, const std::string& bytes) {
    fs::path p = app_.site_dir / utf8_path(rel);
    fs::create_directories(p.parent_path());
    // Binary mode keeps line feeds and odd bytes as given. The stream is a temporary, so the file
    // is closed and its bytes written out by the end of this statement, before a request can read
    // it.
    std::ofstream(p, std::ios::binary) << bytes;
  }

  // Sends a GET without headers and without naming a sender. Tests that need a method, headers or
  // Sender::app_page call serve_request themselves.
  SchemeResponse get(const std::string& uri, std::string body = "") {
    return serve_request(app_, SchemeRequest{"GET", uri, {}, std::move(body)});
  }

  fs::path root_;
  RouterContext app_;
};

// Reads the first header without looking at its name, so it depends on Content-Type coming first,
// the order the MakeResponse test holds fixed.
std::string type_of(const SchemeResponse& r) {
  return r.headers.empty() ? "" : r.headers.front().second;
}

// The body as a client receives it, a streamed file read to its end.
std::string whole(const SchemeResponse& r) {
  if (r.file) {
    EXPECT_EQ(r.body, "") << "a streamed answer carries no body of its own";
  }
  auto bytes = read_whole_body(r);
  // The ASSERT macros return without a value and cannot be used in a function that returns a
  // string. A failed read is therefore recorded here and the function goes on to return an empty
  // string. The error text is only asked for when the check fails.
  EXPECT_TRUE(bytes.ok()) << bytes.error();
  return bytes ? *bytes : std::string();
}

TEST(MakeResponse, carriesExactlyTheTwoHeadersInOrder) {
  SchemeResponse r = make_response(404, "image/png", "x");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "x");
  // Comparing the whole list fixes number, order and spelling at once. An added header would fail
  // here.
  std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Type", "image/png"},
      {"Cache-Control", "no-cache"}};
  EXPECT_EQ(r.headers, want);
}

// The extension is matched without regard to case and is taken from the last path segment only, so
// the dot in a.b/noext does not count. On the CDN host a known extension wins, as a.png shows, and
// script is the fallback for an unknown or missing one. The font file host has no such fallback
// and gives the binary type.
TEST(ContentType, followsTheTableTheFontHostAndTheCdnHost) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"book/k/lesson/intro.HTML", kHtml},
      {"a/b.htm", kHtml},
      {"x.JS", kJs},
      {"m.mjs", kJs},
      {"d.json", "application/json; charset=utf-8"},
      {"i.svg", "image/svg+xml"},
      {"i.JPEG", "image/jpeg"},
      {"f.woff2", "font/woff2"},
      {"w.wasm", "application/wasm"},
      {"s.mp3", "audio/mpeg"},
      {"s.m4a", "audio/mp4"},
      {"c.vtt", "text/vtt"},
      {"notes.txt", kBin},
      {"v.mp4", kBin},
      {"a.b/noext", kBin},
      {"_ext/fonts.googleapis.com/css2@q269fc203435a", kCss},
      {"_ext/FONTS.googleapis.com/x.woff2", kCss},  // the stylesheet host wins over the extension
      {"_ext/cdn.jsdelivr.net/npm/pkg@1", kJs},
      {"_ext/cdn.jsdelivr.net/npm/pkg@1/a.png", "image/png"},
      {"_ext/cdn.jsdelivr.net/npm/a.txt", kJs},
      {"_ext/fonts.gstatic.com/s/font", kBin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(content_type_for(c.path), c.type);
  }
}

// Each file below either answers a row of the table or is a decoy that must lose to another file;
// decoys of the lesson lookup contain "wrong". A new file can change what existing rows find, so
// check the rows that share its folder.
TEST_F(ServeTest, routesEachRequestByItsPath) {
  // The generated index page answers only for the root, /index and /index.html. These two near
  // misses in extension and in case must come from disk.
  put("index.htm", "<p>htm</p>");
  put("INDEX.html", "<p>upper</p>");
  // A file named exactly api shows that the offline answer belongs to paths under /api/, slash
  // included, and not to /api itself.
  put("api", "api-file");
  // The K folders fix the order in which names are tried: the bare name, then the name with .html,
  // then index.html inside a folder of that name. K1 has the first two and serves the bare file,
  // K2 has the last two and serves the .html file, and K3 has only the last.
  put("book/K1/lesson/intro", "bare");
  put("book/K1/lesson/intro.html", "wrong");
  put("book/K2/lesson/intro.html", "<body>two</body>");
  put("book/K2/lesson/intro/index.html", "wrong");
  put("book/K3/lesson/intro/index.html", "three");
  put("shared/page.html", "<body>https://cdn.jsdelivr.net/npm/x</body>");
  put("_ext/cdn.jsdelivr.net/npm/pkg@1/dist/a.css",
      "@font-face{src:url(https://fonts.gstatic.com/s/a.woff2)}");
  // A request with a query looks for a file whose name ends in @q and a digest of the query. The
  // rows asking with ?v=2 find the files with this suffix, and the same path without a query gives
  // 404.
  put("_ext/fonts.googleapis.com/css2@q269fc203435a", "u{src:url(https://fonts.gstatic.com/s/b)}");
  // A path that ends in a slash has no file name of its own. Without a query it is looked up as
  // index, and with one the @q suffix follows the slash directly. The same path without its final
  // slash finds neither file.
  put("_ext/example.org/dir/index", "no query");
  put("_ext/example.org/dir/@q269fc203435a", "with query");
  // A question mark with nothing after it still counts as a query, so /npm/b.js? finds this file
  // while /npm/b.js gives 404.
  put("_ext/cdn.jsdelivr.net/npm/b.js@qe3b0c44298fc", "bare question mark");
  put("_ext/cdn.jsdelivr.net/npm/a%20b.js", "escaped name");
  put("x.JS", "load('https://cdn.jsdelivr.net/npm/x')");
  // Not valid UTF-8. The served text has the three bytes of U+FFFD in place of the bad byte.
  put("bad.css", "a\xff{}");
  put("shared/পাঠ.html", "<p>bn</p>");

  // One request and its full expected answer. The fields are strings and not character pointers
  // because several bodies are joined together from kHomeLink.
  struct Row {
    std::string uri;
    // The 400 rows cover dot segments plain and escaped, a segment of three dots, a device name,
    // colons, control characters, and backslashes plain and escaped. They are refused before any
    // lookup, so no file is needed for them. Malformed escapes are not refused: /shared/100% stays
    // as written and ends as an ordinary 404.
    int status;
    std::string type;
    // A 404 under /book has the explanation page as its body for the book itself and for anything
    // in its lesson folder, even a picture. Elsewhere, /book/K/img included, the body is one line
    // with the decoded path, so %FF shows up there as U+FFFD.
    std::string body;
  } rows[] = {
      {"mirolanta://localhost/", 200, kHtml, kIndexPage},
      {"mirolanta://localhost", 200, kHtml, kIndexPage},
      {"http://mirolanta.localhost/index?x=1", 200, kHtml, kIndexPage},
      {"/index.html", 200, kHtml, kIndexPage},
      {"mirolanta://localhost/#class-5/bangla", 200, kHtml, kIndexPage},
      {"/index.htm", 200, kHtml, "<p>htm</p>"},
      {"/INDEX.html", 200, kHtml, "<p>upper</p>"},
      {"/book/../state.json", 400, "text/plain", "bad path"},
      {"/a/%2E%2E/b", 400, "text/plain", "bad path"},
      {"/a/.../b", 400, "text/plain", "bad path"},
      {"/a/con.txt", 400, "text/plain", "bad path"},
      {"/a/x%3Ay", 400, "text/plain", "bad path"},
      {"/a/x%09y", 400, "text/plain", "bad path"},
      {"/a\\..\\b", 400, "text/plain", "bad path"},
      {"/%5C%5Cserver/share", 400, "text/plain", "bad path"},
      {"/C:/Windows/win.ini", 400, "text/plain", "bad path"},
      {"/c:x", 400, "text/plain", "bad path"},
      {"/a%00b", 400, "text/plain", "bad path"},
      {"/api/", 503, "application/json", R"~({"error":"offline"})~"},
      {"/api/books/x", 503, "application/json", R"~({"error":"offline"})~"},
      {"/api", 200, kBin, "api-file"},
      {"/login", 200, kHtml, kWebsiteOnlyPage},
      {"/login/next", 200, kHtml, kWebsiteOnlyPage},
      {"/video-library", 200, kHtml, kWebsiteOnlyPage},
      {"/loginx", 404, kPlain404, "not downloaded: /loginx"},
      {"/login.html", 404, kPlain404, "not downloaded: /login.html"},
      {"/account/settings", 200, kBin, ""},
      {"/account", 404, kPlain404, "not downloaded: /account"},
      {"/sw.js", 200, kJs, ""},
      {"/manifest.webmanifest", 200, kBin, ""},
      {"/book/K1/lesson/intro", 200, kBin, "bare"},
      {"/book/K2/lesson/intro", 200, kHtml, "<body>two" + kHomeLink + "</body>"},
      {"/book/K3/lesson/intro", 200, kHtml, "three" + kHomeLink},
      {"/book/K4/lesson/intro", 404, kHtml, kNotDownloadedPage},
      {"/book/K/lesson/a.png", 404, kHtml, kNotDownloadedPage},
      {"/book/K", 404, kHtml, kNotDownloadedPage},
      {"/book/K/img/a.png", 404, kPlain404, "not downloaded: /book/K/img/a.png"},
      {"/shared/x", 404, kPlain404, "not downloaded: /shared/x"},
      {"/shared/page.html", 200, kHtml, "<body>/_ext/cdn.jsdelivr.net/npm/x</body>"},
      {"/npm/pkg@1/dist/a.css", 200, kCss, "@font-face{src:url(/_ext/fonts.gstatic.com/s/a.woff2)}"},
      {"/_ext/fonts.googleapis.com/css2?v=2", 200, kCss, "u{src:url(/_ext/fonts.gstatic.com/s/b)}"},
      {"/_ext/fonts.googleapis.com/css2", 404, kPlain404,
       "not downloaded: /_ext/fonts.googleapis.com/css2"},
      {"/_ext/example.org/dir/", 200, kBin, "no query"},
      {"/_ext/example.org/dir/?v=2", 200, kBin, "with query"},
      {"/_ext/example.org/dir", 404, kPlain404, "not downloaded: /_ext/example.org/dir"},
      {"/npm/b.js?", 200, kJs, "bare question mark"},
      {"/npm/b.js", 404, kPlain404, "not downloaded: /npm/b.js"},
      {"/npm/a%20b.js", 200, kJs, "escaped name"},
      {"/_ext/cdn.jsdelivr.net/npm/a%20b.js", 200, kJs, "escaped name"},
      {"/x.JS", 200, kJs, "load('/_ext/cdn.jsdelivr.net/npm/x')"},
      {"/shared/%E0%A6%AA%E0%A6%BE%E0%A6%A0", 200, kHtml, "<p>bn</p>"},
      {"/bad.css", 200, kCss, "a\xEF\xBF\xBD{}"},
      {"/shared/%FF", 404, kPlain404, "not downloaded: /shared/\xEF\xBF\xBD"},
      {"/shared/100%", 404, kPlain404, "not downloaded: /shared/100%"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.uri);
    SchemeResponse r = get(row.uri);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(type_of(r), row.type);
    EXPECT_EQ(whole(r), row.body);
    // The context has no reader origins here, so neither Vary nor Access-Control-Allow-Origin is
    // added to the two basic headers.
    EXPECT_EQ(r.headers.size(), 2u);
  }
}

// An outside file is stored under the name its URL lists, escaped or not; a request
// always arrives escaped. Both spellings are served, and an escaped "/" never reaches
// into a directory.
TEST_F(ServeTest, outsideFilesAreFoundUnderTheirListedSpelling) {
  put("_ext/cdn.jsdelivr.net/npm/a%20b.js", "listed escaped");
  put("_ext/cdn.jsdelivr.net/npm/c d.js", "listed raw");
  put("_ext/cdn.jsdelivr.net/npm/পাঠ.js", "listed in Bengali");
  // The name on disk really contains the three characters %2F. It is one file in npm, not a file
  // y.js in a folder x.
  put("_ext/cdn.jsdelivr.net/npm/x%2Fy.js", "escaped slash");
  // The target that p%2Fq.js must not reach. The 404 text shows the decoded p/q.js, which looks
  // like this file although it was not looked up that way.
  put("_ext/cdn.jsdelivr.net/npm/p/q.js", "inside a directory");
  struct Row {
    std::string uri;
    int status;
    // The row with %2E%2E%2F is refused with 400 and not merely missed, because the check for dot
    // segments sees the decoded path.
    std::string body;
  } rows[] = {
      {"/_ext/cdn.jsdelivr.net/npm/a%20b.js", 200, "listed escaped"},
      {"/_ext/cdn.jsdelivr.net/npm/c%20d.js", 200, "listed raw"},
      {"/npm/c%20d.js", 200, "listed raw"},
      {"/_ext/cdn.jsdelivr.net/npm/%E0%A6%AA%E0%A6%BE%E0%A6%A0.js", 200, "listed in Bengali"},
      {"/_ext/cdn.jsdelivr.net/npm/x%2Fy.js", 200, "escaped slash"},
      {"/_ext/cdn.jsdelivr.net/npm/p%2Fq.js", 404, "not downloaded: /_ext/cdn.jsdelivr.net/npm/p/q.js"},
      {"/_ext/cdn.jsdelivr.net/npm/p%2fq.js", 404, "not downloaded: /_ext/cdn.jsdelivr.net/npm/p/q.js"},
      {"/_ext/cdn.jsdelivr.net/npm/%2E%2E%2Fx.js", 400, "bad path"},
      // Not refused: the local name of a URL with a port keeps the port.
      {"/_ext/127.0.0.1:8443/lib.js", 404, "not downloaded: /_ext/127.0.0.1:8443/lib.js"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.uri);
    SchemeResponse r = get(row.uri);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(whole(r), row.body);
  }
}

TEST_F(ServeTest, homeLinkIs667BytesAsWritten) {
  // Empty input has no closing body tag, so the result is the link alone. The fixed size also
  // catches an edit made in the same way to the code and to kHomeLink, which the comparison below
  // would let pass.
  EXPECT_EQ(inject_home_link("").size(), 667u);
  EXPECT_EQ(inject_home_link(""), kHomeLink);
}

// Reads body directly, because generated pages are held in memory and carry no open file.
TEST_F(ServeTest, generatedPagesAreByteExact) {
  EXPECT_EQ(get("/").body, kIndexPage);
  EXPECT_EQ(get("/dashboard").body, kWebsiteOnlyPage);
  EXPECT_EQ(get("/book/k/lesson/gone").body, kNotDownloadedPage);
  // Three line feeds, the title twice.
  std::string page = get("/book/k/lesson/gone").body;
  EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 3);
}

TEST_F(ServeTest, generatedPagesFollowTheLatestHome) {
  // A copy of the context, as a listener keeps one, sees the home told later.
  const RouterContext copy = app_;
  // The new address goes into the shared AppHome object, not into app_. That is how the copy made
  // before this call still sees it.
  store_app_home(*app_.home, "mirolanta://app/index.html");
  const RouterContext* routers[] = {&app_, &copy};
  for (const RouterContext* router : routers) {
    const auto at = [&](const char* uri) {
      return serve_request(*router, SchemeRequest{"GET", uri, {}, {}}).body;
    };
    // The index page holds the home address as a script string and adds the fragment when it runs,
    // while the explanation page has the finished address with #shelf in its link. Both forms have
    // to follow the change.
    EXPECT_NE(at("/").find("location.replace(\"mirolanta://app/index.html\" + "), std::string::npos);
    EXPECT_NE(at("/login").find("<a href=\"mirolanta://app/index.html#shelf\">"), std::string::npos);
  }
  // Another context keeps its own home: none told, or none at all.
  RouterContext other = app_;
  // A new object ends the sharing, so the address stored above must not appear in pages of this
  // context.
  other.home = std::make_shared<AppHome>();
  EXPECT_EQ(serve_request(other, SchemeRequest{"GET", "/", {}, {}}).body, kIndexPage);
  other.home = nullptr;
  EXPECT_EQ(serve_request(other, SchemeRequest{"GET", "/", {}, {}}).body, kIndexPage);
  // Storing an empty address takes the earlier one back, and pages use pages_origin again.
  store_app_home(*app_.home, "");
  EXPECT_EQ(get("/").body, kIndexPage);
}

TEST_F(ServeTest, hostileHomeKeepsScriptAndLinkWellFormed) {
  // One address with characters that could end a script string, an attribute, a tag or a line. The
  // same value goes into two places that need different escaping, checked separately below.
  store_app_home(*app_.home, "x\\\"</script><b>&\n\r\u2028\u2029");
  std::string index = get("/").body;
  EXPECT_EQ(index,
            R"~(<!doctype html><meta charset="utf-8"><script>var m=location.hash.match(/^#class-(\d+)\/([a-z0-9-]+)/);location.replace("x\\\"\u003c/script>\u003cb>&\n\r\u2028\u2029" + (m ? "#book/class-" + m[1] + "__" + m[2] : "#shelf"))</script>)~");
  std::string page = get("/login").body;
  EXPECT_NE(page.find("<a href=\"x\\&quot;&lt;/script&gt;&lt;b&gt;&amp;\n\r\u2028\u2029#shelf\">"),
            std::string::npos);
}

// The slash after the host is part of the match. That leaves cdn.jsdelivr.net.example alone, and
// also a bare host with nothing after it. Scheme and host are compared exactly, so http, a leading
// // and capital letters do not match. In the row with one URL inside another both are replaced,
// and the double slash in the result is the first URL's slash followed by the second's new leading
// one.
TEST(RewriteExternalUrls, pointsOnlyExactHttpsUrlsOfTheThreeHostsAtLocalCopies) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"src=\"https://cdn.jsdelivr.net/npm/x\"", "src=\"/_ext/cdn.jsdelivr.net/npm/x\""},
      {"url(https://fonts.gstatic.com/s/a.woff2)", "url(/_ext/fonts.gstatic.com/s/a.woff2)"},
      {"https://fonts.googleapis.com/css2?a&https://fonts.googleapis.com/css2?b",
       "/_ext/fonts.googleapis.com/css2?a&/_ext/fonts.googleapis.com/css2?b"},
      {"https://cdn.jsdelivr.net/https://fonts.gstatic.com/x",
       "/_ext/cdn.jsdelivr.net//_ext/fonts.gstatic.com/x"},
      {"http://cdn.jsdelivr.net/x", "http://cdn.jsdelivr.net/x"},
      {"//cdn.jsdelivr.net/x", "//cdn.jsdelivr.net/x"},
      {"https://CDN.jsdelivr.net/x", "https://CDN.jsdelivr.net/x"},
      {"https://cdn.jsdelivr.net", "https://cdn.jsdelivr.net"},
      {"https://cdn.jsdelivr.net.example/x", "https://cdn.jsdelivr.net.example/x"},
      {"https://example.org/x", "https://example.org/x"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(rewrite_external_urls(c.in), c.out);
  }
}

// The last end tag is used because an earlier one may be text in a script, as in the second row,
// where an insertion would break the string. The search is for lower case only, so </BODY> counts
// as no end tag and the link goes to the very end.
TEST(InjectHomeLink, goesBeforeTheLastLowerCaseBodyEndOrAtTheEnd) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"<body>a</body></html>", "<body>a" + kHomeLink + "</body></html>"},
      {"<script>'</body>'</script></body>x", "<script>'</body>'</script>" + kHomeLink + "</body>x"},
      {"<p>no end", "<p>no end" + kHomeLink},
      {"<BODY>a</BODY>", "<BODY>a</BODY>" + kHomeLink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(inject_home_link(c.in), c.out);
  }
}

TEST_F(ServeTest, servedTextHasEveryInvalidSequenceReplaced) {
  const std::string cases[] = {
      "plain ascii, longer than one word",
      "\xE0\xA6\x86\xE0\xA6\xAE\xE0\xA6\xBE\xE0\xA6\xB0",  // Bengali
      "\xF0\x9F\x98\x80 \xEF\xBF\xBF",                      // four bytes; U+FFFF
      "12345678\x80",                                       // lone continuation after a word
      "\xC0\xAF \xE0\x80\xAF",                               // overlong forms
      "\xED\xA0\x80",                                        // surrogate
      "\xF4\x90\x80\x80 \xF8\x88\x80\x80\x80",                 // above U+10FFFF; five-byte lead
      "ends in a cut sequence \xE0\xA6",
      "\xE0\xA6x",
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    // The same file is overwritten in each round, so an answer kept from an earlier request would
    // fail the next comparison.
    put("t.css", bytes);
    // None of the samples contains an external URL, so the rewriting step changes nothing and the
    // answer has to equal utf8_lossy of the stored bytes.
    EXPECT_EQ(get("/t.css").body, utf8_lossy(bytes));
  }
}

TEST_F(ServeTest, lessonPageGetsOneLinkPerResponseAndTheFileStaysUnchanged) {
  put("book/k/lesson/p.html", "<body>x</body>");
  EXPECT_EQ(get("/book/k/lesson/p.html").body, "<body>x" + kHomeLink + "</body>");
  // Asking again shows that the link goes into the answer and not into the stored page; otherwise
  // the second answer would have two.
  EXPECT_EQ(get("/book/k/lesson/p.html").body, "<body>x" + kHomeLink + "</body>");
  std::ifstream in(app_.site_dir / "book/k/lesson/p.html");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "<body>x</body>");
}

TEST_F(ServeTest, binaryFilesAreServedWholeWhateverTheHeaders) {
  std::string audio(3000, '\0');
  // Multiplying by an odd number and keeping the low eight bits runs through all 256 byte values
  // in each 256 steps, so NUL, line breaks and bytes that are not valid UTF-8 all occur.
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 7);
  put("book/k/a.mp3", audio);
  // Neither HEAD nor Range changes the answer: the status is 200 and not 206, and all 3000 bytes
  // are there, not the first 100.
  SchemeRequest req{"HEAD", "/book/k/a.mp3", {{"Range", "bytes=0-99"}}, ""};
  SchemeResponse r = serve_request(app_, req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(type_of(r), "audio/mpeg");
  EXPECT_EQ(body_size(r), audio.size());
  EXPECT_EQ(whole(r), audio);
}

// Text is rewritten, so it is read whole; every other file is answered open, for the
// shell to send in pieces, whatever its size.
TEST_F(ServeTest, onlyRewrittenTextIsReadWhole) {
  struct Row {
    std::string rel;
    std::string uri;
    // True when the answer is expected to carry an open file. The type decides this: the CDN file
    // lib has no extension but counts as script, so it is rewritten, while JSON, SVG and VTT are
    // text but pass through unchanged.
    bool streamed;
  } rows[] = {
      {"p.html", "/p.html", false},
      {"x.JS", "/x.JS", false},
      {"s.css", "/s.css", false},
      {"_ext/fonts.googleapis.com/css2@q269fc203435a", "/_ext/fonts.googleapis.com/css2?v=2", false},
      {"_ext/cdn.jsdelivr.net/npm/lib", "/npm/lib", false},
      {"d.json", "/d.json", true},
      {"i.svg", "/i.svg", true},
      {"t.vtt", "/t.vtt", true},
      {"book/k/v.mp4", "/book/k/v.mp4", true},
      {"book/k/lesson/bare", "/book/k/lesson/bare", true},
      {"empty.mp3", "/empty.mp3", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.uri);
    // The sample has an external URL, so rewritten and untouched answers differ. The empty file
    // shows that a length of zero still gives an open file and not just an empty body.
    const std::string bytes = row.rel == "empty.mp3" ? "" : "x https://cdn.jsdelivr.net/npm/y";
    put(row.rel, bytes);
    SchemeResponse r = get(row.uri);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.file != nullptr, row.streamed);
    if (row.streamed) EXPECT_EQ(whole(r), bytes);  // as stored: no rewriting
    else EXPECT_EQ(whole(r), "x /_ext/cdn.jsdelivr.net/npm/y");
  }
}

// A file many pieces long comes back byte for byte, and one version only: a new file
// renamed over it while the answer is read (as a download replaces files) is not mixed
// in; the next request gets the new one.
TEST_F(ServeTest, streamedFileIsOneVersionWhateverReplacesIt) {
  // Three full pieces and a short one, so the read loop also meets a last piece that is not full.
  std::string old_bytes(3 * kBodyPiece + 123, '\0');
  // The product alone repeats every 256 bytes. The second term adds one every 4096 bytes, so a
  // block read from 4096 bytes too early or too late does not look right.
  for (size_t i = 0; i < old_bytes.size(); ++i) old_bytes[i] = static_cast<char>(i * 31 + i / 4096);
  put("book/k/video.mp4", old_bytes);
  SchemeResponse r = get("/book/k/video.mp4");
  ASSERT_TRUE(r.file);
  ASSERT_EQ(body_size(r), old_bytes.size());

  std::string got(old_bytes.size(), '\0');
  // Part of the file is read before the replacement, so the change falls in the middle of an
  // answer. A read may return fewer bytes than asked for, which is why the loop below continues
  // from *first and not from kBodyPiece.
  auto first = r.file->read_at(0, got.data(), kBodyPiece);
  ASSERT_TRUE(first && *first > 0);
  // Shorter than the old file and made of one letter, so reading on from the new file would give
  // wrong bytes or come to its end too soon.
  const std::string new_bytes(kBodyPiece + 5, 'n');
  // Replaced the way every file of the site is: a temporary file renamed over it.
  ASSERT_TRUE(write_file_atomic(app_.site_dir / "book/k/video.mp4",
                                app_.site_dir / "book/k/video.mp4.part~", new_bytes, false));
  for (size_t at = *first; at < got.size();) {
    auto n = r.file->read_at(at, got.data() + at, kBodyPiece);
    // A read of zero bytes would leave the position unchanged and the loop would not end, so it
    // fails the test at once.
    ASSERT_TRUE(n && *n > 0);
    at += *n;
  }
  // Compared inside EXPECT_TRUE, so a failure does not print the two large binary strings.
  EXPECT_TRUE(got == old_bytes);
  EXPECT_EQ(whole(get("/book/k/video.mp4")), new_bytes);
}

// Whatever a link leads to, it is not served: not a link as the file, nor one in place
// of any folder on the way (a chapter folder, a folder inside a lesson leading to "/" or
// to a folder outside that holds a secret), nor one that leads back inside the site.
TEST_F(ServeTest, linksAreNeverFollowedAndDirectoriesSkipped) {
  put("real/a.html", "<p>real</p>");
  put("book/k/lesson/intro.html", "<p>intro</p>");
  // A folder whose name looks like a page. The name matches, but only a file can be served, so the
  // answer is 404.
  fs::create_directories(app_.site_dir / "book/k/lesson/dir.html");
  EXPECT_EQ(get("/book/k/lesson/dir.html").status, 404);
  // Beside the site folder but still under root_: out of the router's reach, yet removed with the
  // rest by TearDown.
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside / "lesson");
  std::ofstream(outside / "secret", std::ios::binary) << "hidden bytes";
  std::ofstream(outside / "lesson/intro.html", std::ios::binary) << "hidden bytes";
  const fs::path system_root = fs::current_path().root_path();
  // This first link also shows whether the system lets the test make links at all. If not, the
  // rest is skipped; the folder check above has already run by then.
  std::error_code no_links = fixture::make_link(app_.site_dir / "real/a.html", app_.site_dir / "link.html");
  if (no_links) GTEST_SKIP() << "links cannot be made here: " << no_links.message();
  // A link needs its parent folder to exist. The calls to put made the ones under book, but
  // nothing has made _ext yet.
  fs::create_directories(app_.site_dir / "_ext");
  const std::pair<fs::path, const char*> links[] = {
      {system_root, "book/k/lesson/x"},
      {outside, "book/k/lesson/out"},
      {outside, "book/linked"},
      {app_.site_dir / "real", "book/k/inside"},
      {outside / "secret", "book/k/lesson/secret.html"},
      {outside / "gone", "book/k/lesson/dangling.html"},
      {outside, "_ext/fonts.gstatic.com"},
  };
  // make_link returns an error code, which is true on failure. A link that was not made would give
  // 404 for the wrong reason, so the test stops here.
  for (const auto& [target, link] : links) ASSERT_FALSE(fixture::make_link(target, app_.site_dir / link)) << link;
  // Some of these name the link itself and others go through a linked folder. Two leave out .html,
  // so the later names of the lookup are tested as well: /book/linked/lesson/intro would find
  // intro.html outside if the folder link were followed.
  for (const char* uri : {"/link.html", "/book/k/lesson/x/etc/passwd", "/book/k/lesson/x/etc/hostname",
                          "/book/k/lesson/x/windows/win.ini",
                          "/book/k/lesson/out/secret", "/book/linked/secret", "/book/linked/lesson/intro",
                          "/book/k/inside/a.html", "/book/k/lesson/secret.html", "/book/k/lesson/secret",
                          "/book/k/lesson/dangling.html", "/_ext/fonts.gstatic.com/secret"}) {
    SCOPED_TRACE(uri);
    SchemeResponse r = get(uri);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body.find("hidden bytes"), std::string::npos);
    // The usual start of /etc/passwd on Unix systems, which the link to the filesystem root would
    // expose.
    EXPECT_EQ(r.body.find("root:"), std::string::npos);
    EXPECT_FALSE(r.file);
  }
  // What lies beside the links is served as ever.
  EXPECT_EQ(whole(get("/real/a.html")), "<p>real</p>");
  EXPECT_EQ(get("/book/k/lesson/intro").status, 200);
}

TEST_F(ServeTest, unreadableFileEndsTheLookup) {
  // Some accounts, such as root on Unix, can read a file whatever its permission bits say, and the
  // test would then prove nothing.
  if (!fixture::permission_bits_hold()) GTEST_SKIP() << "permission bits do not bind here";
  // The bare name comes first in the lookup. It exists but cannot be opened, and that must end in
  // a 404 and not in the next candidate, so a page that would normally be hidden behind it does
  // not appear.
  put("book/k/lesson/intro", "locked");
  put("book/k/lesson/intro.html", "never tried");
  fs::permissions(app_.site_dir / "book/k/lesson/intro", fs::perms::none);
  SchemeResponse r = get("/book/k/lesson/intro");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, kNotDownloadedPage);
}

// Only the application's own pages read an answer from another origin; a page of any
// other origin gets no Access-Control-Allow-Origin, so it may show a lesson's picture
// but never read a lesson. A router with no such pages (the class server's) names none.
TEST_F(ServeTest, onlyTheApplicationsOwnOriginsMayReadAcrossOrigins) {
  put("book/k/lesson/intro.html", "<p>intro</p>");
  put("_ext/fonts.gstatic.com/s/a.woff2", "font");
  app_.readers = {"mirolanta-app://localhost", "mirolanta://localhost"};
  struct Case {
    // One row writes the header name in lower case, because HTTP header names do not depend on
    // case.
    HeaderList headers;
    const char* allowed;  // nullptr: no Access-Control-Allow-Origin
  } cases[] = {
      {{{"Origin", "mirolanta-app://localhost"}}, "mirolanta-app://localhost"},
      {{{"origin", "mirolanta://localhost"}}, "mirolanta://localhost"},
      {{}, nullptr},
      {{{"Origin", "https://evil.example"}}, nullptr},
      {{{"Origin", "null"}}, nullptr},
      {{{"Origin", ""}}, nullptr},
      {{{"Origin", "mirolanta://localhost.evil.example"}}, nullptr},
      {{{"Origin", "http://127.0.0.1:1"}}, nullptr},
  };
  // A page from memory, a streamed font, a 404 and the offline 503, so the headers are shown to be
  // added to each kind of answer and not just to files that were found.
  for (const char* uri : {"/book/k/lesson/intro", "/_ext/fonts.gstatic.com/s/a.woff2", "/book/k/gone",
                          "/api/x"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(uri) + " from " + (c.headers.empty() ? "nowhere" : c.headers[0].second));
      SchemeResponse r = serve_request(app_, SchemeRequest{"GET", uri, c.headers, {}});
      // The values are collected in a list, so a header sent twice fails just as a missing one
      // does.
      std::vector<std::string> allowed;
      for (const auto& [name, value] : r.headers)
        if (name == "Access-Control-Allow-Origin") allowed.push_back(value);
      EXPECT_EQ(allowed, c.allowed ? std::vector<std::string>{c.allowed} : std::vector<std::string>{});
      // Vary must be there even when the origin is refused or absent. Without it a cache could
      // give an answer stored for one origin to a page of another.
      EXPECT_EQ(std::count(r.headers.begin(), r.headers.end(), std::pair<std::string, std::string>("Vary", "Origin")), 1);
    }
  }
  app_.readers.clear();
  // With no readers configured, an empty Origin must not count as a match.
  SchemeResponse r = serve_request(app_, SchemeRequest{"GET", "/book/k/lesson/intro", {{"Origin", ""}}, {}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.size(), 2u) << "no Vary, no Access-Control-Allow-Origin";
}

// A router held to a set of files serves those alone, by every name that leads to them,
// and opens nothing else, a file beside them on disk included.
TEST_F(ServeTest, aRouterHeldToRecordedFilesServesThoseAlone) {
  put("book/k/lesson/intro.html", "<p>intro</p>");
  // The files that say "planted" are on disk but not in the recorded set. This one is the next
  // candidate after intro.html, and the ones below include a script that differs from a recorded
  // one only by its query suffix.
  put("book/k/lesson/intro/index.html", "<p>planted</p>");
  put("book/k/lesson/next/index.html", "<p>next</p>");
  put("book/k/lesson/planted.html", "<p>planted</p>");
  put("book/k/media/a.mp3", "mp3");
  put("book/k/media/b.mp3", "planted");
  put("_ext/cdn.jsdelivr.net/npm/a.js@q269fc203435a", "recorded");
  put("_ext/cdn.jsdelivr.net/npm/a.js", "planted");
  put("_ext/cdn.jsdelivr.net/npm/b.js", "planted");
  // The set holds names as stored, relative to the site and with the query suffix, not as
  // requested. That is why /npm/a.js?v=2 is served and /npm/a.js is not.
  app_.only = std::make_shared<const std::set<std::string>>(std::set<std::string>{
      "book/k/lesson/intro.html", "book/k/lesson/next/index.html", "book/k/media/a.mp3",
      "_ext/cdn.jsdelivr.net/npm/a.js@q269fc203435a"});
  struct Row {
    const char* uri;
    int status;
    // Compared only for rows with status 200; the 404 rows leave it empty.
    std::string body;
  } rows[] = {
      {"/book/k/lesson/intro", 200, "<p>intro</p>" + kHomeLink},
      {"/book/k/lesson/intro.html", 200, "<p>intro</p>" + kHomeLink},
      {"/book/k/lesson/next", 200, "<p>next</p>" + kHomeLink},
      {"/book/k/lesson/next/", 200, "<p>next</p>" + kHomeLink},
      {"/book/k/media/a.mp3", 200, "mp3"},
      {"/npm/a.js?v=2", 200, "recorded"},
      {"/_ext/cdn.jsdelivr.net/npm/a.js?v=2", 200, "recorded"},
      {"/book/k/lesson/intro/index.html", 404, ""},
      {"/book/k/lesson/planted", 404, ""},
      {"/book/k/media/b.mp3", 404, ""},
      {"/npm/a.js", 404, ""},
      {"/_ext/cdn.jsdelivr.net/npm/b.js", 404, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.uri);
    SchemeResponse r = get(row.uri);
    EXPECT_EQ(r.status, row.status);
    if (row.status == 200) EXPECT_EQ(whole(r), row.body);
    // Plain 404 answers repeat the requested path, so a row outside the lesson folder with
    // "planted" in its address would fail here even when nothing was served. The lesson row is
    // fine because the explanation page does not show the path.
    if (row.status == 404) EXPECT_EQ(whole(r).find("planted"), std::string::npos);
  }
}

TEST_F(ServeTest, logWritesOnePageLineAndAnswers204) {
  struct Case {
    std::string body;
    // The expected line on standard error. An empty body still writes a line, a broken sequence
    // becomes U+FFFD, and text that already spells out \x1b with a backslash is left alone, so it
    // looks the same as an escape character made visible.
    std::string line;
  } cases[] = {
      {"[ui] ok info", "[page] [ui] ok info\n"},
      {"", "[page] \n"},
      {"bad \xC3(", "[page] bad \xEF\xBF\xBD(\n"},
      {"ক \\x1b stays", "[page] ক \\x1b stays\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ::testing::internal::CaptureStderr();
    // Sender::app_page is what allows the write; the request itself is nothing special.
    SchemeResponse r = serve_request(app_, SchemeRequest{"POST", "mirolanta://localhost/_log", {}, c.body},
                                     Sender::app_page);
    // Ends the capture started just above. GoogleTest permits one capture of standard error at a
    // time, so it has to end in each round before the next begins.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(type_of(r), "text/plain");
    EXPECT_EQ(r.body, "");
  }
}

// A request the shell has not vouched for writes nothing, however it names the route.
TEST_F(ServeTest, logFromElsewhereWritesNothing) {
  // The full address, the bare path, and a form with an escaped underscore and a query all reach
  // the log route, as the 403 shows; a route that was missed would give another answer.
  for (const char* uri : {"mirolanta://localhost/_log", "/_log", "http://127.0.0.1:9/%5Flog?x=1"}) {
    SCOPED_TRACE(uri);
    ::testing::internal::CaptureStderr();
    // The Origin header names the application's own page, but a header is only what the request
    // says about itself. The sender argument is left out, and that alone decides.
    SchemeResponse r = serve_request(app_, SchemeRequest{"POST", uri, {{"Origin", "mirolanta://localhost"}}, "[ui] forged"});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(r.status, 403);
  }
}

// One request is one line: a line break, a terminal escape or any other control
// character is shown, not obeyed, and a long text is cut with a mark.
TEST_F(ServeTest, pageLogLine_escapesControlsAndIsBounded) {
  struct Case {
    // The sample with NUL is given its length, since the literal would otherwise stop at that
    // byte. The C1 sample is split into two literals because a hex escape takes in every hex digit
    // that follows, here the 31.
    std::string text;
    // The limit counts the bytes of the escaped text, without prefix, mark or line feed. Exactly
    // kPageLogMax bytes pass unmarked. With two bytes left, a line feed needs four as \x0a, so it
    // is dropped whole and the mark follows; a Bengali letter of three bytes is dropped in the
    // same way when one byte is left.
    std::string line;
  } cases[] = {
      {"a\nb\r\n[page] forged", "[page] a\\x0ab\\x0d\\x0a[page] forged\n"},
      {"\x1b[2Jclear\x07", "[page] \\x1b[2Jclear\\x07\n"},
      {std::string("nul\0\x7f", 5), "[page] nul\\x00\\x7f\n"},
      {"c1 \xC2\x9B" "31m \xC2\xA0nbsp", "[page] c1 \\x9b31m \xC2\xA0nbsp\n"},
      {"tab\there", "[page] tab\\x09here\n"},
      {std::string(kPageLogMax, 'a'), "[page] " + std::string(kPageLogMax, 'a') + "\n"},
      {std::string(kPageLogMax + 1, 'a'), "[page] " + std::string(kPageLogMax, 'a') + "…\n"},
      // A character is never split; an escape is never split either.
      {std::string(kPageLogMax - 1, 'a') + "ক", "[page] " + std::string(kPageLogMax - 1, 'a') + "…\n"},
      {std::string(kPageLogMax - 2, 'a') + "\n", "[page] " + std::string(kPageLogMax - 2, 'a') + "…\n"},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters so that a failure does not print the samples that are as long as the
    // limit.
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(page_log_line(c.text), c.line);
  }
  // A megabyte of line breaks is still one bounded line.
  const std::string line = page_log_line(std::string(1 << 20, '\n'));
  // Each line feed takes four bytes once escaped, so without the limit this input would give a
  // line of four megabytes.
  EXPECT_LE(line.size(), std::string("[page] ").size() + kPageLogMax + std::string("…\n").size());
  // The first line feed found is also the last character, which proves in one step that there is
  // exactly one and that it ends the line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

}  // namespace
}  // namespace ml
