// Whole download jobs against a content server that lies, misbehaves or attacks:
// every job ends with one clear error text or a sound result, never a crash or a
// hang, and nothing is written outside the site directory.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "download/fetch.h"
#include "download/parts.h"
#include "fixture/temp_dir.h"
#include "hardening/hardening.h"
#include "serve/serve.h"

namespace ml::hardening {
namespace {

constexpr const char* kBook = "class-9__b";
const Json kWholeBook = Json{{"books", {kBook}}, {"chapters", nullptr}};

std::string deep_array(size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// After any job: the library on disk (when there is one) is exactly the one in memory,
// the `library` command answers, and nothing appeared outside the site directory.
void expect_sound_aftermath(Sandbox& s) {
  EXPECT_FALSE(s.app->busy.load());
  EXPECT_EQ(s.events->count("dl-done"), 1);
  if (fs::exists(s.data / "state.json")) {
    auto on_disk = parse_library(read_file(s.data / "state.json"));
    ASSERT_TRUE(on_disk.has_value()) << "state.json no longer loads: the next start loses the library";
    EXPECT_TRUE(*on_disk == *s.app->library) << "state.json differs from the library in memory";
  }
  auto lib = dispatch(*s.app, "library", Json::object());
  ASSERT_TRUE(lib.ok()) << lib.error();
  EXPECT_EQ((*lib)["busy"], false);
  EXPECT_EQ(s.strays(), std::vector<std::string>{});
}

struct Case {
  const char* name;
  // Changes the documents and routes the files they list. An attack that routes a raw
  // document body itself publishes the documents first, then replaces that route.
  std::function<void(Sandbox&, Docs&)> attack;
  // Exact error text, or "" for a job that must succeed; "*" accepts any non-empty
  // text; "any" accepts success or a non-empty text.
  std::string error;
  bool https = false;
  bool raw = false;  // the attack routes raw document bodies after publishing
};


void run_cases(const std::vector<Case>& cases);

TEST(HostileDocuments, everyJobEndsSoundly) {
  const std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Case> cases = {
      {"a size of 2^64-1 on a small file with the right hash",
       [&](Sandbox& s, Docs& d) {
         Json e = s.serve_file("shared/a.css", "a{}");
         e[1] = max64;
         d.shared["files"] = Json::array({e});
       },
       ""},
      {"two files of 2^64-1 each: the byte total wraps, the job still succeeds",
       [&](Sandbox& s, Docs& d) {
         Json a = s.serve_file("shared/a.css", "a{}"), b = s.serve_file("shared/b.css", "b{}");
         a[1] = max64;
         b[1] = max64;
         d.shared["files"] = Json::array({a, b});
       },
       ""},
      {"negative, fractional, exponent and 2^64 sizes: the entries are skipped",
       [](Sandbox& s, Docs& d) {
         d.shared = Json::parse(R"({"files":[["x.css",-1,"h"],["y.css",1.5,"h"],["z.css",1e3,"h"],
           ["w.css",18446744073709551616,"h"]],"ext":{"https://h/a.js":[-1,"h"],"https://h/b.js":[1.5]}})");
         d.shared["ext"] = Json::object();
       },
       ""},
      {"negative and fractional catalogue numbers read as 0",
       [](Sandbox&, Docs& d) {
         auto& klass = d.manifest["classes"][0];
         klass["n"] = -1;
         klass["books"][0]["chapters"][0]["n"] = 1.5;
         klass["books"][0]["chapters"][0]["size"] = -7;
       },
       ""},
      {"class number beyond 32 bits", [](Sandbox&, Docs& d) { d.manifest["classes"][0]["n"] = 4294967296ULL; }, ""},
      {"invalid UTF-8 in the catalogue",
       [](Sandbox& s, Docs& d) {
         d.publish(s);
         std::string m = d.manifest.dump();
         m.replace(m.find("বই"), 3, "\xff\xfe\xc0");
         s.serve_json("/desktop/manifest.json", m);
       },
       "*", false, true},
      {"a lone surrogate escape in a shared path",
       [](Sandbox& s, Docs& d) {
         d.publish(s);
         s.serve_json("/desktop/shared.json", std::string(R"({"files":[["a\ud800.css",1,"h"]]})"));
       },
       "*", false, true},
      {"an escaped NUL in a chapter file path",
       [](Sandbox& s, Docs& d) {
         d.publish(s);
         s.serve_json("/desktop/books/class-9__b.json", std::string(R"({"chapters":{"k1":[["book/k1/a\u0000b.html",1,"h"]]}})"));
       },
       "bad path", false, true},
      {"one path listed as shared and in a chapter with different hashes",
       [](Sandbox& s, Docs& d) {
         Json e = s.serve_file("shared/x.js", "x");
         d.shared["files"] = Json::array({e});
         Json other = e;
         other[2] = "00000000000000000000";
         d.book["chapters"]["k1"] = Json::array({other, e, other});
       },
       ""},
      {"duplicate keys and duplicate chapters",
       [](Sandbox& s, Docs& d) {
         d.manifest["classes"][0]["books"][0]["chapters"].push_back(d.manifest["classes"][0]["books"][0]["chapters"][0]);
         d.publish(s);
         s.serve_json("/desktop/shared.json", std::string(R"({"files":[],"files":[],"ext":{},"ext":{}})"));
       },
       "", false, true},
      {"a file and a directory of the same name",
       [](Sandbox& s, Docs& d) {
         d.book["chapters"]["k1"] = Json::array({s.serve_file("book/k1/d", "file"), s.serve_file("book/k1/d/x.html", "inner")});
       },
       "*"},
      {"a body far longer than declared, with its own hash",
       [](Sandbox& s, Docs& d) {
         Json e = s.serve_file("shared/big.bin", std::string(50u << 20, 'z'));
         e[1] = 10;
         d.shared["files"] = Json::array({e});
       },
       "ডাউনলোড হয়নি: shared/big.bin: hash mismatch"},
      {"a body far longer than declared, with the declared bytes' hash",
       [](Sandbox& s, Docs& d) {
         s.server->route("/shared/big.bin", fixture::text(std::string(50u << 20, 'z')));
         d.shared["files"] = Json::array({Json::array({"shared/big.bin", 10, content_hash("0123456789")})});
       },
       "ডাউনলোড হয়নি: shared/big.bin: hash mismatch"},
      {"a Content-Length shorter than the body",
       [](Sandbox& s, Docs& d) {
         auto r = fixture::text("0123456789-and-much-more");
         r.declared_length = 10;
         s.server->route("/shared/a.bin", r);
         d.shared["files"] = Json::array({Json::array({"shared/a.bin", 24, content_hash("0123456789-and-much-more")})});
       },
       "ডাউনলোড হয়নি: shared/a.bin: hash mismatch"},
      {"a Content-Length longer than the body, then a close",
       [](Sandbox& s, Docs& d) {
         auto r = fixture::text("short");
         r.declared_length = 1000;
         s.server->route("/shared/a.bin", r);
         d.shared["files"] = Json::array({Json::array({"shared/a.bin", 5, content_hash("short")})});
       },
       "*"},
      {"a catalogue cut short by its Content-Length",
       [](Sandbox& s, Docs& d) {
         d.publish(s);
         auto r = fixture::text(d.manifest.dump());
         r.declared_length = 20;
         s.server->route("/desktop/manifest.json", r);
       },
       "*", false, true},
  };
  run_cases(cases);
}

// A server that sends more than its Content-Length leaves bytes behind on the
// connection. Each failed attempt's connection is closed, and each retry opens its own,
// so the file fails with its own text every time, and another file of the same server
// is never read from the leftovers.
TEST(HostileDocuments, aBodyLongerThanItsLengthPoisonsNoOtherTransfer) {
  const std::string good = "b{color:red}";
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Sandbox s;
    Docs d;
    auto lying = fixture::text("0123456789-and-much-more");
    lying.declared_length = 10;
    s.server->route("/shared/a.bin", lying);
    d.shared["files"] = Json::array({Json::array({"shared/a.bin", 24, content_hash("0123456789-and-much-more")}),
                                     s.serve_file("shared/b.css", good)});
    d.publish(s);
    auto result = s.run_job(kWholeBook, 120s);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, Json({{"ok", false}, {"error", "ডাউনলোড হয়নি: shared/a.bin: hash mismatch"}, {"kind", "mismatch"}}));
    EXPECT_EQ(s.server->hits("/shared/a.bin"), 3);
    // Right, and kept among the parts: a job that fails puts none of its files in place.
    const std::string part =
        part_name(FileTask{"", "shared/b.css", "", content_hash(good), good.size(), false}) + ".part";
    EXPECT_TRUE(verify_file(s.data / "partial", part, good.size(), content_hash(good)));
    EXPECT_FALSE(fs::exists(s.site / "shared/b.css"));
    expect_sound_aftermath(s);
  }
}

// A body longer than its file's listed size, from a server or from a folder, ends each
// attempt before the excess reaches the disk: the job fails as for wrong bytes, at
// once, with no temporary file left, no more bytes counted than it plans, and the
// library as it was.
TEST(HostileBodies, aBodyPastItsListedSizeEndsTheJobBeforeTheDiskFills) {
  const std::string right(64 * 1024, 'r');
  const std::string mismatch = "ডাউনলোড হয়নি: shared/a.bin: hash mismatch";
  struct BodyCase {
    const char* name;
    std::function<void(Sandbox&, const fs::path& folder)> serve;  // serves shared/a.bin
    bool from_folder = false;
  };
  const std::vector<BodyCase> cases = {
      {"the listed bytes again and again, chunked",
       [&](Sandbox& s, const fs::path&) {
         auto r = fixture::text(right);
         r.endless = true;
         s.server->route("/shared/a.bin", r);
       }},
      {"a Content-Length above the listed size, then silence",
       [&](Sandbox& s, const fs::path&) {
         auto r = fixture::text(right + "x");
         r.stall_after_headers = 120s;
         s.server->route("/shared/a.bin", r);
       }},
      {"a folder file longer than listed",
       [&](Sandbox&, const fs::path& folder) { write_file(folder / "shared/a.bin", right + std::string(1 << 20, 'x')); },
       true},
      {"a folder file that is a link to /dev/zero",
       [&](Sandbox&, const fs::path& folder) {
         fs::create_directories(folder / "shared");
         fs::create_symlink("/dev/zero", folder / "shared/a.bin");
       },
       true},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox s;
    ::fixture::TempDir folder;
    Docs d;
    d.shared["files"] = Json::array({Json::array({"shared/a.bin", right.size(), content_hash(right)})});
    c.serve(s, folder.path);
    Json plan = kWholeBook;
    if (c.from_folder) {
      write_file(folder.path / "desktop/manifest.json", d.manifest.dump());
      write_file(folder.path / "desktop/shared.json", d.shared.dump());
      write_file(folder.path / "desktop/books/class-9__b.json", d.book.dump());
      plan["origin"] = "file://" + folder.path.string();
    } else {
      d.publish(s);
    }
    const auto start = std::chrono::steady_clock::now();
    auto result = s.run_job(plan, 120s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    ASSERT_TRUE(result.ok()) << result.error();
    const std::string error = (*result)["error"].get<std::string>();
    if (c.from_folder && error.ends_with(" 404 Not Found")) {
      // A link to a device may be refused as missing before it is read.
      EXPECT_EQ(error, "ডাউনলোড হয়নি: " + plan["origin"].get<std::string>() + "/shared/a.bin 404 Not Found");
    } else {
      EXPECT_EQ(*result, Json({{"ok", false}, {"error", mismatch}, {"kind", "mismatch"}}));
    }
    if (!c.from_folder) {
      EXPECT_EQ(s.server->hits("/shared/a.bin"), 3);
    }
    EXPECT_FALSE(fs::exists(s.site / "shared/a.bin"));
    EXPECT_FALSE(fs::exists(s.site / "shared/a.part~"));
    for (const auto& [name, payload] : s.events->events) {
      if (name == "dl-progress") {
        EXPECT_LE(payload["done"], payload["total"]) << payload.dump();
      }
    }
    EXPECT_FALSE(fs::exists(s.data / "state.json")) << "a failed job changed the library";
    expect_sound_aftermath(s);
  }
}

// A document nested 100,000 levels deep inside an object once overflowed the stack
// while it was parsed (the object's storage is copied, recursively, when it grows).
TEST(HostileDocuments, deeplyNestedDocumentsEndTheJobSoundly) {
  const std::vector<Case> cases = {
      {"100,000 levels of nesting in an unused catalogue key",
       [](Sandbox& s, Docs& d) {
         d.publish(s);
         s.serve_json("/desktop/manifest.json", "{\"deep\":" + deep_array(100000) + "," + d.manifest.dump().substr(1));
       },
       "any", false, true},
      {"100,000 levels of nesting in place of the classes",
       [](Sandbox& s, Docs& d) {
         d.publish(s);
         std::string m = d.manifest.dump();
         Json rest = d.manifest;
         rest.erase("classes");
         s.serve_json("/desktop/manifest.json", "{\"classes\":" + deep_array(100000) + "," + rest.dump().substr(1));
       },
       "any", false, true},
      {"100,000 levels of nesting in the shared and book documents",
       [](Sandbox& s, Docs& d) {
         d.publish(s);
         s.serve_json("/desktop/shared.json", "{\"files\":" + deep_array(100000) + ",\"ext\":" + deep_array(100000) + "}");
         s.serve_json("/desktop/books/class-9__b.json", "{\"cover\":" + deep_array(100000) + ",\"chapters\":{\"k1\":" + deep_array(100000) + "}}");
       },
       "any", false, true},
  };
  run_cases(cases);
}

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox s(c.https);
    Docs d;
    c.attack(s, d);
    if (!c.raw) d.publish(s);
    auto result = s.run_job(kWholeBook, 120s);
    ASSERT_TRUE(result.ok()) << result.error();
    const Json& done = *result;
    if (c.error == "any") {
      if (!done["ok"].get<bool>()) {
        EXPECT_FALSE(done["error"].get<std::string>().empty());
      }
    } else if (c.error.empty()) {
      EXPECT_EQ(done, Json({{"ok", true}})) << done.dump(-1, ' ', false, Json::error_handler_t::replace);
      EXPECT_TRUE(s.app->library->books.count(kBook));
    } else {
      ASSERT_EQ(done["ok"], false);
      const std::string error = done["error"].get<std::string>();
      if (c.error == "*") {
        EXPECT_FALSE(error.empty());
        EXPECT_NE(error, "internal error");
      } else {
        EXPECT_EQ(error, c.error);
      }
      EXPECT_FALSE(fs::exists(s.data / "state.json")) << "a failed job changed the library";
    }
    expect_sound_aftermath(s);
  }
}

}  // namespace
}  // namespace ml::hardening
