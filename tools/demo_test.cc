/*
 * Runs the demo server on a free port and checks it from outside with a real HTTP client. The
 * central helper is fetch_all, which walks from the manifest to the shared and book documents,
 * downloads each listed file and compares the sizes and hashes at every level. The tests use it to
 * check one state of the catalogue and to compare the states before and after the update. The last
 * test times single requests to see which paths the delay holds back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "app/paths.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/http.h"
#include "core/json.h"
#include "demo/server.h"
#include "fixture/test_client.h"

using namespace ml;
using namespace std::chrono_literals;

namespace {

// A demo server on a free port, serving from its own thread.
struct RunningDemo {
  // Members are initialised in the order they are declared: the server exists before the port is
  // bound, and the port is bound before the thread calls run(). Reordering them would break that.
  demo::DemoServer server{demo::DemoOptions{}};
  int port = server.bind(0);
  std::thread thread{[this] { server.run(); }};
  ~RunningDemo() {
    // Must precede the join, because run() returns only after stop().
    server.stop();
    thread.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  // A POST to the server's control address.
  Result<fixture::TestResponse> control(const std::string& target) const {
    return fixture::send_request(port, {.method = "POST", .target = target});
  }
};

// What one walk over the site found, kept so that two states can be compared chapter by chapter.
struct Fetched {
  Json manifest;
  Json shared;
  std::map<std::string, Json> books;                // id -> BookFiles
  std::map<std::string, std::string> chapter_hash;  // key -> hash
  std::map<std::string, std::set<std::string>> chapter_paths;
};

Json get_json(HttpClient& client, const std::string& url) {
  auto res = client.get(url);
  // Records a failure without ending the test; a failed request then gives a null value to the
  // caller.
  EXPECT_TRUE(res.ok() && res->status == 200) << url;
  return res.ok() ? Json::parse(res->body) : Json();
}

// Every listed file is served with the listed size and content hash.
void expect_served(HttpClient& client, const std::string& origin, const Json& entry) {
  // An entry is an array of path, size and content hash, in that order.
  const std::string path = entry[0];
  SCOPED_TRACE(path);
  EXPECT_TRUE(is_confined_relative_path(path));
  auto res = client.get(origin + "/" + path);
  // A failed ASSERT leaves only this helper, so the caller goes on to the next entry.
  ASSERT_TRUE(res.ok()) << res.error();
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), entry[1].get<uint64_t>());
  EXPECT_EQ(content_hash(res->body), entry[2].get<std::string>());
}

Fetched fetch_all(HttpClient& client, const std::string& origin) {
  Fetched f;
  f.manifest = get_json(client, origin + "/desktop/manifest.json");
  f.shared = get_json(client, origin + "/desktop/shared.json");
  for (const auto& e : f.shared["files"]) expect_served(client, origin, e);
  for (const auto& c : f.manifest["classes"]) {
    for (const auto& b : c["books"]) {
      const std::string id = b["id"];
      Json doc = get_json(client, origin + "/desktop/books/" + id + ".json");
      uint64_t total = 0;
      if (doc.contains("cover")) {
        expect_served(client, origin, doc["cover"]);
        EXPECT_EQ("/" + doc["cover"][0].get<std::string>(), b["cover"]);
        total += doc["cover"][1].get<uint64_t>();
      }
      for (const auto& ch : b["chapters"]) {
        const std::string key = ch["key"];
        uint64_t size = 0;
        // A key missing from the book's document gives nothing to loop over, and the size
        // comparison below then reports it, since the manifest's size isn't 0.
        for (const auto& e : doc["chapters"][key]) {
          expect_served(client, origin, e);
          // rfind with position 0 tests for a prefix: each file must lie in its own chapter's
          // directory.
          EXPECT_EQ(e[0].get<std::string>().rfind("book/" + key + "/", 0), 0u);
          size += e[1].get<uint64_t>();
          f.chapter_paths[key].insert(e[0].get<std::string>());
        }
        EXPECT_EQ(ch["size"].get<uint64_t>(), size) << key;
        total += size;
        f.chapter_hash[key] = ch["hash"];
      }
      // The cover plus all chapters must give the manifest's book size exactly, so shared files
      // must not be counted in it.
      EXPECT_EQ(b["size"].get<uint64_t>(), total) << id;
      f.books[id] = doc;
    }
  }
  return f;
}

}  // namespace

TEST(DemoServer, listsACatalogueWhoseEveryFileIsServedAsListed) {
  RunningDemo demo;
  ASSERT_GT(demo.port, 0);
  auto client = *HttpClient::create();
  Fetched f = fetch_all(*client, demo.origin());

  std::set<int> classes;
  std::set<std::string> keys;
  int books = 0, without_cover = 0, english = 0, outside = 0;
  for (const auto& c : f.manifest["classes"]) {
    classes.insert(c["n"].get<int>());
    if (c["n"] == 9) {
      EXPECT_EQ(c["label"], "নবম শ্রেণি");
    }
    for (const auto& b : c["books"]) {
      ++books;
      const std::string id = b["id"];
      EXPECT_EQ(id, "class-" + std::to_string(c["n"].get<int>()) + "__" + b["slug"].get<std::string>());
      if (!b.contains("cover")) ++without_cover;
      if (id.size() > 3 && id.substr(id.size() - 3) == "-en") ++english;
      // The upper limit matches the eight ordinals available for chapter labels.
      EXPECT_GE(b["chapters"].size(), 3u);
      EXPECT_LE(b["chapters"].size(), 8u);
      for (const auto& ch : b["chapters"]) {
        const std::string key = ch["key"];
        EXPECT_TRUE(is_safe_path_segment(key)) << key;
        // The set spans all classes and books, so a key may not repeat anywhere in the catalogue.
        EXPECT_TRUE(keys.insert(key).second) << "duplicate key " << key;
        // Asks without ".html", the form the index page links to, and so covers the server's
        // fallback lookup.
        auto page = client->get(demo.origin() + "/book/" + key + "/lesson/intro");
        ASSERT_TRUE(page.ok() && page->status == 200) << key;
        EXPECT_NE(page->body.find("</body>"), std::string::npos);
        if (page->body.find(std::string("https://") + CDN_HOST) != std::string::npos) ++outside;
      }
    }
  }
  // Mostly lower limits, so the catalogue can grow without changing the test while each special
  // kind of book stays represented.
  EXPECT_GE(classes.size(), 3u);
  EXPECT_TRUE(classes.count(9));
  EXPECT_GE(books, 8);
  EXPECT_GE(without_cover, 1);
  EXPECT_GE(english, 1);
  EXPECT_GE(outside, 1);
  EXPECT_TRUE(f.manifest["generated"].is_string());
  EXPECT_EQ(f.shared["ext"], Json::object());
  EXPECT_EQ(client->get(demo.origin() + "/").value().status, 200);  // the website's home
}

TEST(DemoServer, publishedUpdateChangesOneChapterAndTheSharedFiles) {
  RunningDemo demo;
  auto client = *HttpClient::create();
  Fetched before = fetch_all(*client, demo.origin());
  auto posted = demo.control("/_control/publish-update");
  ASSERT_TRUE(posted && posted->status == 200);
  Fetched after = fetch_all(*client, demo.origin());

  EXPECT_NE(before.manifest["shared"]["hash"], after.manifest["shared"]["hash"]);
  std::vector<std::string> changed;
  // at() throws for a key that the first walk didn't see, so a chapter that appears only after the
  // update fails the test too.
  for (const auto& [key, hash] : after.chapter_hash)
    if (before.chapter_hash.at(key) != hash) changed.push_back(key);
  // Compares the whole list: exactly one chapter may change, and it must be the announced one.
  ASSERT_EQ(changed, std::vector<std::string>{demo::updated_chapter_key()});
  const auto& old_paths = before.chapter_paths[changed[0]];
  const auto& new_paths = after.chapter_paths[changed[0]];
  // Counts paths, not contents: the practice page is the one added and the narration the one
  // dropped, while files that only changed their bytes count in neither.
  int added = 0, dropped = 0;
  for (const auto& p : new_paths) added += !old_paths.count(p);
  for (const auto& p : old_paths) dropped += !new_paths.count(p);
  EXPECT_EQ(added, 1);
  EXPECT_EQ(dropped, 1);

  // A server started in the updated state publishes the same bytes.
  demo::DemoSite fresh = demo::build_demo_site(true);
  // The manifest carries the hash of each chapter and of the shared files, so comparing it stands
  // in for comparing those files one by one.
  EXPECT_EQ(Json::parse(fresh.files.at("desktop/manifest.json").bytes), after.manifest);
}

TEST(DemoServer, delayHoldsContentFilesButNotDocuments) {
  RunningDemo demo;
  auto client = *HttpClient::create();
  auto posted = demo.control("/_control/delay?ms=600");
  ASSERT_TRUE(posted && posted->status == 200);
  auto timed = [&](const std::string& path) {
    // Measures the whole request as the client sees it, so network and scheduling time are
    // included.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client->get(demo.origin() + path).value().status, 200) << path;
    return std::chrono::steady_clock::now() - start;
  };
  // The limit of 400 ms lies well below the 600 ms delay, which leaves room for a slow machine and
  // still shows that the document wasn't held.
  EXPECT_LT(timed("/desktop/manifest.json"), 400ms);
  EXPECT_GE(timed("/shared/js/lesson-kit.js"), 600ms);
  // The server reads the delay anew for each content request, so the next one already goes without
  // it.
  ASSERT_TRUE(demo.control("/_control/delay?ms=0"));
  EXPECT_LT(timed("/shared/js/lesson-kit.js"), 400ms);
}
