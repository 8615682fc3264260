/*
 * Runs manifest_command against a fixture server through a table of cases, each with its own cache
 * folder, and checks both the JSON it answers and the bytes left in manifest.json. The cases share
 * one server, whose hit count keeps growing, and one environment variable that names the origin,
 * so a case sets the variable before its command runs and compares hits with a count taken just
 * before. The later tests need no server: they parse literal documents with read_manifest and
 * book_objects, look books up with find_book, and compare the exact text manifest_json writes.
 */
#include "catalogue/catalogue.h"
#include "catalogue/manifest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "core/files.h"
#include "core/http.h"
#include "fixture/fixture_server.h"
#include "fixture/platform.h"
#include "fixture/temp_dir.h"

namespace fs = std::filesystem;
using namespace ml;
using namespace std::chrono_literals;
using fixture::FixtureServer;
using fixture::Reply;

namespace {

// The hash "old" differs from the "s1" of kLive, so an answer taken from the wrong source shows in
// the comparison.
constexpr const char* kCached = "{\"classes\": [], \"shared\": {\"hash\": \"old\", \"size\": 1}}";
// The server's own formatting, key order and keys that no reader uses.
constexpr const char* kLive =
    "{\n  \"zeta\": 1,\n  \"classes\": [ {\"n\": 9, \"label\": \"নবম শ্রেণি\", \"books\": []} ],"
    "\n  \"shared\":{\"size\":3,\"hash\":\"s1\"}, \"extra\": {\"b\": 2, \"a\": 1}\n}\n";

// One row: the state before the command, then what must hold after it. Rows are initialised by
// position, so the order of the fields matters, and trailing ones left out keep their defaults.
struct Case {
  const char* name;
  // Nothing means that no manifest.json exists when the command starts.
  std::optional<std::string> cache_before;
  std::optional<Reply> reply;  // nothing: the server cannot be reached
  const char* origin_suffix = "";
  // Expected outcome.
  bool ok = true;
  bool online = false;
  std::string error_prefix;            // of `error`, or of the command's failure
  std::optional<std::string> manifest; // serialised, or nothing for null
  // The raw bytes of manifest.json, or nothing when the file must not exist afterwards.
  std::optional<std::string> cache_after;
  const char* kind = "";  // of an offline answer
};

// The 60 s stall is far beyond the 1 s limit the test passes, so the request has to end by the
// limit and not by a late body.
Reply stalled() {
  Reply r = fixture::text(kLive);
  r.stall_after_headers = 60s;
  return r;
}

// Follows the document's own order, so comparing with a list also pins the order in which the keys
// are written.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace

// An unreachable or failing server still gives a successful answer, with the cached manifest or
// null and the error beside it. The row with an empty 2xx body is the one where the command itself
// fails, and it too must leave the cache as it was.
TEST(ManifestCommand, liveAnswerOrCachedFallback) {
  FixtureServer server;
  // The command answers parsed JSON, so expected manifests go through the same parse and dump,
  // while the cache file is compared as raw bytes.
  const Json cached = Json::parse(kCached);
  const Case cases[] = {
      {"offline without cache", std::nullopt, std::nullopt, "", true, false,
       "Couldn't connect to server", std::nullopt, std::nullopt, "network"},
      {"500 with cache", kCached, fixture::text("down", 500), "", true, false,
       "server answered 500 Internal Server Error", cached.dump(), kCached, "server_status"},
      {"2xx cached byte for byte", kCached, fixture::text(kLive), "", true, true, "",
       Json::parse(kLive).dump(), kLive},
      {"empty 2xx fails and keeps cache", kCached, fixture::text(""), "", false, false,
       "bad manifest: ", std::nullopt, kCached},
      {"bare array accepted", std::nullopt, fixture::text(" [1, 2] "), "", true, true, "",
       "[1,2]", " [1, 2] "},
      {"invalid cache offline", "{\"classes\": [", fixture::text("x", 503), "", true, false,
       "server answered 503 Service Unavailable", std::nullopt, "{\"classes\": [", "server_status"},
      {"origin with trailing slashes", std::nullopt, fixture::text(kLive), "///", true, true,
       "", Json::parse(kLive).dump(), kLive},
      {"stall after headers cut by the limit", kCached, stalled(), "", true, false,
       "Timeout was reached", cached.dump(), kCached, "network"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::fixture::TempDir tmp;
    const fs::path& dir = tmp.path;
    if (c.cache_before) {
      // The temporary name is "t", so a manifest.json.tmp found at the end of the case cannot come
      // from this setup.
      ASSERT_TRUE(write_file_atomic(dir / "manifest.json", dir / "t", *c.cache_before, false).ok());
    }
    if (c.reply) server.route("/desktop/manifest.json", *c.reply);
    // A row without a reply is pointed at a local port where no listener is expected, so the
    // connect fails quickly, whatever route an earlier row left on the server.
    const std::string origin = c.reply ? server.origin() : "http://127.0.0.1:1";
    // With the suffix "///" the request must still arrive at /desktop/manifest.json, which the hit
    // count below confirms.
    fixture::EnvVar::set("MIROLANTA_SERVER", origin + c.origin_suffix);

    auto client = *HttpClient::create(server.client_config());
    FairMutex library_lock;
    // Earlier rows asked for the same path, so the count is taken relative to this one. Exactly
    // one more hit also rules out a retry after a 500 or a timeout.
    const int hits_before = server.hits("/desktop/manifest.json");
    const auto start = std::chrono::steady_clock::now();
    auto res = manifest_command(CatalogueContext{client.get(), dir, library_lock}, 1s);
    // Five seconds leaves a slow machine room above the 1 s limit, yet a command that waited out
    // the 60 s stall would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    if (c.reply) {
      EXPECT_EQ(server.hits("/desktop/manifest.json"), hits_before + 1);
    }

    // Fatal, because the branches below read either the value or the error according to c.ok.
    ASSERT_EQ(res.ok(), c.ok) << (res.ok() ? res->dump() : res.error());
    if (!c.ok) {
      // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
      // "begins with".
      EXPECT_EQ(res.error().rfind(c.error_prefix, 0), 0u) << res.error();
      // The prefix alone is not enough: some reason must follow "bad manifest: ".
      EXPECT_GT(res.error().size(), c.error_prefix.size());
    } else {
      const Json& out = *res;
      EXPECT_EQ(out["online"], c.online);
      if (c.online) {
        EXPECT_EQ(keys_of(out), (std::vector<std::string>{"manifest", "online"}));
      } else {
        EXPECT_EQ(keys_of(out), (std::vector<std::string>{"error", "manifest", "online", "kind"}));
        EXPECT_EQ(out["kind"], c.kind);
        EXPECT_EQ(out["error"].get<std::string>().rfind(c.error_prefix, 0), 0u) << out["error"];
      }
      // A null manifest dumps as the text null, which value_or supplies for a row that expects
      // none.
      EXPECT_EQ(out["manifest"].dump(), c.manifest.value_or("null"));
    }
    auto cache_now = read_whole_file(dir / "manifest.json");
    EXPECT_EQ(cache_now.ok(), c.cache_after.has_value());
    // For the bare array the file keeps " [1, 2] " with its outer spaces, although the answer
    // above dumps as [1,2].
    if (cache_now.ok() && c.cache_after) {
      EXPECT_EQ(*cache_now, *c.cache_after);
    }
    EXPECT_FALSE(fs::exists(dir / "manifest.json.tmp"));
    fs::remove_all(dir);
  }
  // Later tests in this process must not inherit this server's origin.
  fixture::EnvVar::set("MIROLANTA_SERVER", std::nullopt);
}

// The typed catalogue reads every field with its fallback, so one odd field never
// costs the rest of the document.
TEST(ReadManifest, mistypedPartsReadAsDefaults) {
  const ml::Json doc = ml::Json::parse(R"({
    "shared": {"hash": 5},
    "classes": [
      "not a class",
      {"n": 9.0, "label": 7, "books": "not a list"},
      {"n": 10, "label": "দশম শ্রেণি", "books": [
        {"id": 3, "title": "no id"},
        {"id": "class-10__a", "title": "ক", "cover": "/c.png", "color": null, "chapters": [
          {"key": "k1", "n": 1, "label": "এক", "title": "t", "hash": "h", "updated": "u", "size": 5},
          "not a chapter",
          {"key": 1, "n": -1, "size": 1.5}]},
        {"id": "class-10__a", "title": "a second with the same id"}]}]})");
  const ml::Manifest m = ml::read_manifest(doc);
  EXPECT_EQ(m.shared_hash, std::nullopt);
  // The string "not a class" still takes a place, as a class of defaults, so positions match the
  // document's list.
  ASSERT_EQ(m.classes.size(), 3u);
  EXPECT_TRUE(m.classes[0].books.empty());
  // 9.0 is a floating-point number in JSON, not an unsigned integer, so it reads as 0.
  EXPECT_EQ(m.classes[1].n, 0u);
  EXPECT_EQ(m.classes[1].label, "");
  const ml::ManifestClass& tenth = m.classes[2];
  EXPECT_EQ(tenth.n, 10u);
  ASSERT_EQ(tenth.books.size(), 3u);
  // The number 3 is not turned into text: the id is absent, but the book and its title stay.
  EXPECT_EQ(tenth.books[0].id, std::nullopt);
  const ml::ManifestBook& a = tenth.books[1];
  EXPECT_EQ(a.cover, "/c.png");
  EXPECT_EQ(a.color, std::nullopt);
  ASSERT_EQ(a.chapters.size(), 3u);
  EXPECT_EQ(a.chapters[0].updated, "u");
  EXPECT_EQ(a.chapters[0].size, 5u);
  EXPECT_EQ(a.chapters[1].key, "");
  // Neither -1 nor 1.5 is an unsigned integer, so both fields of this chapter fall back to 0.
  EXPECT_EQ(a.chapters[2].n, 0u);
  EXPECT_EQ(a.chapters[2].size, 0u);

  auto place = ml::find_book(m, "class-10__a");
  ASSERT_TRUE(place.has_value());
  EXPECT_EQ(place->class_index, 2u);
  EXPECT_EQ(place->book_index, 1u);  // the first of the two
  EXPECT_FALSE(ml::find_book(m, "").has_value());  // a book without a text id is never found
  EXPECT_FALSE(ml::find_book(ml::read_manifest(ml::Json::parse(R"({"classes":{}})")), "x"));
}

// The catalogue an export writes: the server's form, each book written over the object
// the server gave for it so that fields no reader knows keep their places.
TEST(ManifestJson, writesTheServersFormOverItsOwnRecords) {
  ml::Manifest m;
  m.generated = "2026-01-01T00:00:00Z";
  m.shared_size = 30;
  // Book a has no cover while its object below has "/old.svg", so the writer has to remove a key
  // and not just skip it.
  ml::ManifestBook a{"class-6__a", "ক", std::nullopt, "#123456", 9, {}};
  // k2 stands before k1 and has no updated: the chapters must come out in this order, the absent
  // field without a key.
  a.chapters.push_back({"k2", 2, "দ্বিতীয়", "খ", "h2", std::nullopt, 4});
  a.chapters.push_back({"k1", 1, "প্রথম", "ক", "h1", "u1", 5});
  ml::ManifestBook b{"class-6__b", "গ", "/covers/b.svg", std::nullopt, 0, {}};
  m.classes.push_back({6, "ষষ্ঠ শ্রেণি", {a, b}});
  // The object is found by its map key, so its own id "x" must be overwritten. Book b has no
  // object and shows the writer's plain key order.
  const std::map<std::string, ml::Json> objects = {
      {"class-6__a", ml::Json::parse(R"({"slug":"a","cover":"/old.svg","chapters":[],"id":"x","more":[1]})")}};

  const ml::Json doc = ml::manifest_json(m, objects);
  // In book a, slug, chapters, id and more keep their places from the object; title, color and
  // size were not in it and follow at the end.
  EXPECT_EQ(doc.dump(),
            R"({"generated":"2026-01-01T00:00:00Z","classes":[{"n":6,"label":"ষষ্ঠ শ্রেণি","books":[)"
            R"({"slug":"a","chapters":[{"key":"k2","n":2,"label":"দ্বিতীয়","title":"খ","hash":"h2","size":4},)"
            R"({"key":"k1","n":1,"label":"প্রথম","title":"ক","hash":"h1","updated":"u1","size":5}],)"
            R"("id":"class-6__a","more":[1],"title":"ক","color":"#123456","size":9},)"
            R"({"id":"class-6__b","title":"গ","cover":"/covers/b.svg","size":0,"chapters":[]}]}],)"
            R"("shared":{"size":30}})");

  // Read back, the typed records are what was written.
  const ml::Manifest back = ml::read_manifest(doc);
  EXPECT_EQ(back.generated, m.generated);
  EXPECT_EQ(back.shared_hash, std::nullopt);
  EXPECT_EQ(back.shared_size, 30u);
  ASSERT_EQ(back.classes.size(), 1u);
  ASSERT_EQ(back.classes[0].books.size(), 2u);
  const ml::ManifestBook& a_back = back.classes[0].books[0];
  EXPECT_EQ(a_back.cover, std::nullopt);
  EXPECT_EQ(a_back.size, 9u);
  ASSERT_EQ(a_back.chapters.size(), 2u);
  EXPECT_EQ(a_back.chapters[1].updated, "u1");
  // The typed records have no field for "more"; it survives a round trip through book_objects.
  EXPECT_EQ(ml::book_objects(doc).at("class-6__a")["more"], ml::Json::parse("[1]"));

  // Swaps which optional fields are set: now the hash is written and generated leaves no key
  // behind.
  m.shared_hash = "sh";
  m.generated.reset();
  m.classes.clear();
  EXPECT_EQ(ml::manifest_json(m).dump(), R"({"classes":[],"shared":{"hash":"sh","size":30}})");
}

// The first object of a repeated id is the one kept; a book without a text id has none.
TEST(ManifestJson, bookObjectsAreFoundByTheirFirstTextId) {
  const auto objects = ml::book_objects(ml::Json::parse(R"({"classes": [
      {"books": [{"id": "a", "n": 1}, {"id": 2}, "junk", {"id": "a", "n": 2}]},
      {"books": "not a list"}, 5, {"books": [{"id": "b"}]}]})"));
  // Just "a" and "b" remain. The numeric id, the "junk" string, the books that are no list and the
  // class 5 are passed over without ending the walk.
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects.at("a")["n"], 1);
  EXPECT_TRUE(objects.count("b"));
  EXPECT_TRUE(ml::book_objects(ml::Json::parse(R"({"classes": {}})")).empty());
}
