#pragma once
// The bodies of the fuzz targets, one function per target. Each takes one input,
// runs the code under test, and checks the properties that must hold for every
// input; a broken property calls `fuzz_failure` (an abort under the fuzzer, a test
// failure when the regression test replays the corpus).
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/paths.h"
#include "core/files.h"
#include "download/fetch.h"
#include "download/planner.h"
#include "library/library.h"
#include "serve/serve.h"
#include "tests/fixture/temp_dir.h"

namespace ml::fuzz {

namespace fs = std::filesystem;

inline std::function<void(const std::string&)>& fuzz_failure() {
  static std::function<void(const std::string&)> f = [](const std::string& why) {
    std::fprintf(stderr, "fuzz property broken: %s\n", why.c_str());
    std::abort();
  };
  return f;
}

#define ML_FUZZ_CHECK(cond, why)                                      \
  do {                                                                \
    if (!(cond)) ::ml::fuzz::fuzz_failure()(std::string(why) + " (" #cond ")"); \
  } while (0)

using ::fixture::write_file;

// A memory-backed folder where there is one: the fuzz targets write and read it for
// every input.
inline fs::path fast_temp_base() {
  return fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
}

// One sandbox for the whole process: root/outside.txt, root/data/state.json (secrets
// the router must never serve) and a small site.
struct World {
  ::fixture::TempDir dir{fast_temp_base(), "ml-fuzz-"};
  fs::path root = dir.path;
  AppState app;
  World() {
    app.data_dir = root / "data";
    app.site_dir = app.data_dir / "site";
    write_file(root / "outside.txt", "OUTSIDE-SECRET");
    write_file(app.data_dir / "state.json", "STATE-SECRET");
    write_file(app.site_dir / "book/k/lesson/intro.html", "<html><body>intro</body></html>");
    write_file(app.site_dir / "shared/a.css", "a{background:url(https://fonts.gstatic.com/x.woff2)}");
    write_file(app.site_dir / (std::string("_ext/") + CDN_HOST + "/npm/x.js"), "x()");
    write_file(app.site_dir / "index.html", "<html></html>");
    app.pages_origin = "http://app.test";
  }
};

inline World& world() {
  static World w;
  return w;
}

inline int state_file(const std::uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto first = parse_library(in);
  if (!first) return 0;
  const std::string written = serialize_library(*first);
  auto again = parse_library(written);
  ML_FUZZ_CHECK(again.has_value(), "a record read from a state file must read back after it is written");
  ML_FUZZ_CHECK(*again == *first, "writing and reading a record must keep it whole");
  ML_FUZZ_CHECK(serialize_library(*again) == written, "writing must be stable");
  return 0;
}

inline int router(const std::uint8_t* data, size_t size) {
  World& w = world();
  SchemeRequest req;
  req.method = "GET";
  req.uri.assign(reinterpret_cast<const char*>(data), size);
  SchemeResponse r = serve_request(w.app, req);
  // 403: a debug line from a sender the shell did not vouch for.
  ML_FUZZ_CHECK(r.status == 200 || r.status == 204 || r.status == 400 || r.status == 403 ||
                    r.status == 404 || r.status == 503,
                "a status the router never uses");
  ML_FUZZ_CHECK(r.headers.size() == 3, "every answer carries exactly three headers");
  // A served file comes whole; the plain-text 404 may echo the request's own text.
  const auto body = read_whole_body(r);
  ML_FUZZ_CHECK(!body || *body != "OUTSIDE-SECRET", "served a file outside the data directory");
  ML_FUZZ_CHECK(!body || *body != "STATE-SECRET", "served a file outside the site directory");
  return 0;
}

// Whether `rel`, joined to `site`, names something strictly below `site` / `under`.
inline bool inside(const fs::path& site, const std::string& rel, const std::string& under = "") {
  const std::string base = (under.empty() ? site : site / under).lexically_normal().string();
  const std::string joined = (site / rel).lexically_normal().string();
  return joined.size() > base.size() && joined.compare(0, base.size(), base) == 0 &&
         joined[base.size()] == '/';
}

inline int ext_path(const std::uint8_t* data, size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  auto rel = ext_local_path(url);
  if (url.rfind("https://", 0) != 0) {
    ML_FUZZ_CHECK(!rel.has_value(), "only https URLs have a local path");
    return 0;
  }
  ML_FUZZ_CHECK(rel.has_value(), "every https URL has a local path");
  ML_FUZZ_CHECK(rel->rfind("_ext/", 0) == 0, "external files live under _ext/");
  ML_FUZZ_CHECK(rel->back() != '/', "a local path names a file, not a directory");
  if (!is_confined_relative_path(*rel)) return 0;  // refused with "bad path" before any write
  const fs::path site = "/site";
  ML_FUZZ_CHECK(inside(site, *rel, "_ext"), "a confined local path stays inside _ext/");
  const std::string temp = temp_path_for(*rel);
  ML_FUZZ_CHECK(inside(site, temp), "the temporary file stays inside the site");
  ML_FUZZ_CHECK(fs::path(temp).parent_path() == fs::path(*rel).parent_path(),
                "the temporary file is written beside its destination");
  return 0;
}

// Splits the input at 0x01 bytes into the catalogue, SharedFiles, BookFiles and a
// chapter filter, reads them as the download engine does, and commits the result.
inline int documents(const std::uint8_t* data, size_t size) {
  World& w = world();
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<Json> parts;
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    size_t end = in.find('\x01', start);
    std::string_view piece = in.substr(start, end == std::string_view::npos ? in.npos : end - start);
    Json v = Json::parse(piece, nullptr, false);
    parts.push_back(v.is_discarded() ? Json() : std::move(v));
    if (end == std::string_view::npos) start = in.size();
    else start = end + 1;
  }
  JobPlan jp;
  jp.manifest = read_manifest(parts[0]);
  const SharedList shared = read_shared_list(parts[1]);
  jp.shared_files = installed_files(shared.files);
  for (const auto& [url, e] : shared.ext)
    if (ext_local_path(url)) jp.new_ext[url] = ExtEntry{e.size, e.hash};
  const BookFiles book_files = read_book_files(parts[2]);
  if (parts[3].is_array()) {
    jp.chapter_filter.emplace();
    for (const Json& k : parts[3])
      if (k.is_string()) jp.chapter_filter->insert(k.get<std::string>());
  }
  // Every book with a text id, as if the plan named them all (at most four).
  for (size_t ci = 0; ci < jp.manifest.classes.size() && jp.books.size() < 4; ++ci) {
    const auto& books = jp.manifest.classes[ci].books;
    for (size_t bi = 0; bi < books.size() && jp.books.size() < 4; ++bi)
      if (books[bi].id) jp.books.push_back(PlannedBook{ci, bi, book_files});
  }
  for (const FileEntry& e : jp.shared_files) (void)verify_file(w.app.site_dir, e.path, e.size, e.hash);

  // A library that lists files the commit may drop.
  Local seed;
  LocalBook b;
  b.id = "class-9__b";
  LocalChapter c;
  c.files = {FileEntry{"book/k/lesson/intro.html", 1, "h"}, FileEntry{"../outside.txt", 1, "h"},
             FileEntry{"../../outside.txt", 1, "h"}};
  b.chapters["k"] = c;
  b.chapters["k1"] = c;
  seed.books[b.id] = b;
  w.app.library = std::make_shared<const Local>(seed);

  Status st = commit_plan(library_context(w.app), jp);
  ML_FUZZ_CHECK(st.ok(), "the commit of any documents saves");
  auto saved = parse_library(read_whole_file(w.app.data_dir / "state.json").value());
  ML_FUZZ_CHECK(saved.has_value(), "a committed library must load at the next start");
  ML_FUZZ_CHECK(*saved == *w.app.library, "the saved library is the one in memory");
  ML_FUZZ_CHECK(fs::exists(w.root / "outside.txt"), "the commit deleted a file outside the site");
  (void)library_command(w.app).dump(-1, ' ', false, Json::error_handler_t::replace);
  return 0;
}

inline int rewriting(const std::uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The rule taken literally: one left-to-right pass per host, in order. A later pass
  // may form an earlier pair's text again; that stays, as the rule says.
  std::string expected = text;
  for (const char* host : {CDN_HOST, FONT_CSS_HOST, FONT_FILE_HOST}) {
    const std::string find = std::string("https://") + host + "/", with = std::string("/_ext/") + host + "/";
    std::string next;
    size_t from = 0;
    for (size_t at; (at = expected.find(find, from)) != std::string::npos; from = at + find.size())
      next.append(expected, from, at - from).append(with);
    next.append(expected, from, std::string::npos);
    expected = std::move(next);
  }
  ML_FUZZ_CHECK(rewrite_external_urls(text) == expected, "the rewriting differs from its rule");
  const std::string html = inject_home_link(text);
  constexpr size_t kLink = 667;
  ML_FUZZ_CHECK(html.size() == text.size() + kLink, "the home link is 667 bytes, added once");
  const size_t at = text.rfind("</body>");
  const size_t p = at == std::string::npos ? text.size() : at;
  ML_FUZZ_CHECK(html.compare(0, p, text, 0, p) == 0, "the page before the link is unchanged");
  ML_FUZZ_CHECK(html.compare(p + kLink, std::string::npos, text, p) == 0, "the page after the link is unchanged");
  constexpr std::string_view kStart = "<a href=\"/\" id=\"ml-desktop-home\"";
  ML_FUZZ_CHECK(html.compare(p, kStart.size(), kStart) == 0, "the link starts where it belongs");
  return 0;
}

}  // namespace ml::fuzz
