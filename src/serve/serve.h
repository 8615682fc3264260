#pragma once
// The local content server: answers every request of the `mirolanta` scheme from
// the site directory, offline, and rewrites the pages it serves a little.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files.h"

namespace ml {

// The three outside hosts whose files lesson pages load and the offline copy keeps
// under "_ext/" + host: the public JavaScript CDN, the web-font stylesheet service and
// the web-font file service.
inline constexpr const char* CDN_HOST = "cdn.jsdelivr.net";
inline constexpr const char* FONT_CSS_HOST = "fonts.googleapis.com";
inline constexpr const char* FONT_FILE_HOST = "fonts.gstatic.com";

// The application home as the page last told it (through `info`), which the pages the
// router writes lead back to. Safe to read and write from several threads at once.
struct AppHome {
  std::mutex mutex;
  std::string url;  // empty: not told
};

// What the router reads: the site it serves, and where the application's own pages
// are, which is where its pages lead back to. Copies of a context share its home.
struct RouterContext {
  std::filesystem::path site_dir;
  std::string pages_origin;  // no trailing "/"
  std::shared_ptr<AppHome> home;  // null: never told
  // The origins whose pages may read the answers from elsewhere: the application's own
  // ("scheme://host[:port]"). A request whose Origin is one of them gets it back as
  // Access-Control-Allow-Origin; any other request gets none, so a page of another
  // origin can load a lesson's picture but never read a lesson. Empty: none may.
  std::vector<std::string> readers;
  // Set: the only site paths served ("book/k/lesson/intro.html"); any other is as if it
  // were not there, and nothing of it is opened.
  std::shared_ptr<const std::set<std::string>> only;
};

// How a query is kept in the name of an outside file under "_ext/": "@q" and the first
// 12 hexadecimal digits of the query's SHA-256, so "a.css?v=2" and "a.css?v=3" differ.
std::string ext_query_mark(std::string_view query);

// Keeps `url` as the application home; empty forgets it.
void store_app_home(AppHome& home, std::string url);
// The stored home, or `pages_origin` + "/index.html" while there is none.
std::string app_home(const RouterContext& router);

struct SchemeRequest {
  std::string method;
  std::string uri;  // the full URI, "mirolanta://localhost/book/k/lesson/intro?x" or "http://h:p/…"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent
  std::string body;
  // A file served as it is (anything but HTML, JavaScript and CSS): its size() bytes are
  // the body and `body` stays empty. The shells send it in pieces of at most
  // kBodyPiece bytes as the connection takes them, so an answer's memory does not grow
  // with the file. The file stays open until the last holder lets go, so the answer is
  // one version of the file even when another is renamed over it meanwhile.
  std::shared_ptr<const FileReader> file;
};

// The most of a streamed body a shell reads at once.
inline constexpr std::size_t kBodyPiece = 256 * 1024;

// The length of the body, streamed or not.
std::uint64_t body_size(const SchemeResponse& response);

// The whole body in memory, a streamed file read to its end: for callers that check
// answers (tests, tools), never for serving. Error: why the file could not be read.
Result<std::string> read_whole_body(const SchemeResponse& response);

// Never throws, never writes a file, never uses the network. Non-text files come back
// open, as `file`; everything else whole, in `body`. Safe to call from
// several threads at once. The URI may be absolute ("scheme://authority/path?query")
// or just "/path?query".
// Only a request that a shell has found to come from one of the application's own pages
// writes a debug line through "/_log"; any other gets 403 there.
enum class Sender { anyone, app_page };
SchemeResponse serve_request(const RouterContext& router, const SchemeRequest& request,
                             Sender sender = Sender::anyone);

// The most bytes of a request body a shell takes, where it takes one at all: a
// command's arguments, a page's debug line. No other request's body is kept, and a
// longer one is refused (413) rather than read.
inline constexpr std::size_t kMaxRequestBody = 1024 * 1024;

// The most bytes of a page's debug text that reach its line; the rest is cut.
inline constexpr std::size_t kPageLogMax = 4096;

// Writes one line to standard error in one write, so that lines of concurrent callers
// never interleave: "[page] " + `text` + "\n", the text read as UTF-8 (invalid sequences
// become U+FFFD), each control character (C0, DEL, C1) written as "\xNN" so that a page
// can neither start a line of its own nor drive the terminal, and cut after kPageLogMax
// bytes, where "…" shows the cut.
void write_page_log(std::string_view text);
// The line write_page_log writes, for tests.
std::string page_log_line(std::string_view text);

// Exactly two headers, in this order: Content-Type, Cache-Control "no-cache". (The
// router adds "Vary: Origin" to each of its answers where some origin may read them,
// and Access-Control-Allow-Origin to those for such an origin.)
SchemeResponse make_response(int status, std::string content_type, std::string body);
std::string content_type_for(std::string_view path);

// "https://" + host + "/" becomes "/_ext/" + host + "/" for the three outside hosts.
std::string rewrite_external_urls(std::string_view text);
// The home link (and the rule hiding `.mlr-btn`) before the last "</body>", or at the end.
std::string inject_home_link(std::string_view html);
// A complete explanation page with a back link to the shelf of the current application home.
std::string explain_page(const RouterContext& router, std::string_view title,
                         std::string_view paragraph);

// The page served at "/", "/index" and "/index.html": it replaces itself with the
// shelf of `home`, or with the book page a "#class-N/slug" fragment names.
std::string index_redirect_page(std::string_view home);

}  // namespace ml
