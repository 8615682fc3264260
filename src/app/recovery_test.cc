// A start whose state file is damaged: the file kept aside byte for byte, the library
// brought back from the previous copy and held to the files on disk, what is found on
// disk offered as the unfinished download, and the shelf told in Bengali.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "fixture/temp_dir.h"
#include "app/app.h"
#include "core/files.h"
#include "core/hash.h"
#include "download/pending.h"

namespace fs = std::filesystem;
using namespace ml;

namespace {

using Dir = fixture::TempDir;

// The expected sentences are written out here instead of being taken from recovery.cc, so a change
// of wording there fails these tests. They join in the order damage_notice appends them: what
// happened, what to do about the chapters, then where the damaged file went.
const std::string kRecovered =
    "তোমার বইয়ের তালিকার ফাইলটি নষ্ট হয়ে গিয়েছিল, তাই আগের একটি ভালো কপি থেকে তাকটি ফিরিয়ে আনা হয়েছে।";
const std::string kLost = "তোমার বইয়ের তালিকার ফাইলটি নষ্ট হয়ে গিয়েছিল, আর এর কোনো ভালো কপি পাওয়া যায়নি।";
const std::string kOfferedAgain =
    " যে অধ্যায়গুলোর ফাইল মেলেনি, সেগুলো নিচে আবার ডাউনলোডের জন্য রাখা আছে।";
const std::string kFound =
    " কম্পিউটারে যে বইগুলো পাওয়া গেছে, সেগুলো নিচে দেওয়া আছে: “বাকিটা ডাউনলোড করো” চাপলে শুধু যে ফাইলগুলো মেলে না, সেগুলোই আবার ডাউনলোড হবে।";
// Follows kLost only when nothing was offered; a recovered shelf with no offer goes straight from
// kRecovered to kKept.
const std::string kDownloadAgain = " যে বইগুলো চাও, সেগুলো আবার ডাউনলোড করে নাও।";
const std::string kKept = " নষ্ট ফাইলটি আলাদা করে রাখা আছে।";

// Replaces a file that is already there. Binary mode keeps the bytes exactly as given, as the
// recorded sizes and hashes need, and the temporary stream closes at the end of its statement, so
// the file is complete before the next step reads it.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string read(const fs::path& p) { return read_whole_file(p).value(); }

// A data directory holding books "a" (chapters a1, a2) and "b" (b1) with their files
// and a shared file on disk, and the cached catalogue that names them.
struct Installed {
  Dir dir;
  // Must stay below `dir`: members are initialised in order of declaration, and this path is built
  // from it.
  fs::path site = dir.path / "site";
  Local lib;

  Installed() {
    // Any text will do: recovery does not compare this hash with anything, it only clears it when
    // a shared file leaves the record.
    lib.shared_hash = "sh";
    lib.shared_files.push_back(file("shared/s.css", "body{}"));
    for (auto [id, title, keys] : {std::tuple{"a", "বই ক", std::vector<std::string>{"a1", "a2"}},
                                   std::tuple{"b", "বই খ", std::vector<std::string>{"b1"}}}) {
      LocalBook& book = lib.books[id];
      book.id = id;
      book.title = title;
      book.class_n = 6;
      book.downloaded_at = "2025-01-05T10:00:00Z";
      for (const std::string& k : keys) {
        LocalChapter& c = book.chapters[k];
        c.title = k;
        c.files.push_back(file("book/" + k + "/index.html", "lesson " + k));
      }
    }
    // Lists b before a, the reverse of the id order of the library's map, so an offer that comes
    // out as b, a shows that the catalogue's order was followed.
    const Json catalogue = {
        {"classes",
         {{{"n", 6},
           {"label", "ষষ্ঠ"},
           {"books",
            {{{"id", "b"}, {"title", "বই খ"}, {"chapters", {{{"key", "b1"}}}}},
             {{"id", "a"}, {"title", "বই ক"}, {"chapters", {{{"key", "a1"}}, {{"key", "a2"}}}}}}}}}}};
    put(dir.path / "manifest.json", catalogue.dump());
  }

  // Writes the file and returns the entry for those same bytes, so every entry verifies until a
  // test overwrites or deletes the file behind it.
  FileEntry file(const std::string& rel, const std::string& bytes) {
    put(site / rel, bytes);
    return {rel, bytes.size(), content_hash(bytes)};
  }

  // Runs the real set-up on this directory, so a test must put its damaged or previous files in
  // place first. Standard error is captured meanwhile and handed over through `said`. Null when
  // set-up fails, which callers check before they go on.
  std::unique_ptr<AppState> start(std::string* said = nullptr) {
    SetupOptions o;
    o.data_dir = dir.path;
    testing::internal::CaptureStderr();
    auto app = setup(o);
    const std::string out = testing::internal::GetCapturedStderr();
    if (said) *said = out;
    EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.error());
    return app.ok() ? std::move(*app) : nullptr;
  }

  // The files kept aside as damaged, by name.
  std::map<std::string, std::string> kept(const std::string& prefix = "state.json.damaged-") const {
    // Maps each name to the file's bytes, so comparing two of these maps notices a renamed,
    // rewritten or additional file.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path))
      if (e.path().filename().string().starts_with(prefix)) out[e.path().filename().string()] = read(e.path());
    return out;
  }
};

Json info(AppState& app) {
  auto r = dispatch(app, "info", Json::object());
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : Json();
}

// The whole array with its single notice, so that an unexpected second notice fails the comparison
// too.
Json notice(const std::string& kind, const std::string& text) {
  return Json::array({Json{{"kind", kind}, {"text", text}}});
}

}  // namespace

TEST(DamagedState, isKeptAsideAndTheLibraryComesBackFromWhatIsLeft) {
  // File entries hold paths relative to the site, so the record of this short-lived library also
  // fits the fresh one built in each round.
  const std::string good = serialize_library(Installed().lib);
  // Each entry spoils the good text in one way. The first swaps the eleven characters of
  // "class_n":6 for a quoted number; the last inserts a second "books" key just after the opening
  // brace.
  const std::pair<const char*, std::string> damaged[] = {
      {"wrong type", std::string(good).replace(good.find("\"class_n\":6"), 11, "\"class_n\":\"6\"")},
      {"truncated", good.substr(0, good.size() / 2)},
      {"not JSON", "\x01state"},
      {"duplicate key", std::string(good).insert(1, "\"books\":{},")},
  };
  for (const auto& [what, bytes] : damaged)
    for (bool with_copy : {true, false})
      for (bool file_damaged : {false, true}) {
        SCOPED_TRACE(std::string(what) + (with_copy ? ", previous copy" : ", no copy") +
                     (file_damaged ? ", a2 damaged" : ", files intact"));
        // Guards the premise: if these bytes were readable, the round would exercise an ordinary
        // start instead.
        ASSERT_FALSE(parse_library(bytes).has_value());
        Installed s;
        put(s.dir.path / kStateFile, bytes);
        if (with_copy) put(s.dir.path / kStatePreviousFile, good);
        // As long as the recorded "lesson a2", nine bytes, so the size still matches and only the
        // hash gives the damage away.
        if (file_damaged) put(s.site / "book/a2/index.html", "lesson a?");
        std::string said;
        auto app = s.start(&said);
        ASSERT_TRUE(app);

        // What was kept: the damaged bytes under a name of their own.
        const auto kept = s.kept();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept.begin()->second, bytes);
        EXPECT_NE(said.find("kept as " + (s.dir.path / kept.begin()->first).string()), std::string::npos)
            << said;

        // What the library is now, and what is offered to fetch again.
        Local want = s.lib;
        Json pending = nullptr;
        std::string text;
        if (!with_copy) {
          // With no record, every chapter folder is unlisted and is offered through the catalogue.
          // The offer goes by folders and not by contents, so it is the same whether or not a2 is
          // damaged. Books follow the catalogue, chapters come sorted.
          want = Local{};
          pending = {{"books", {"b", "a"}}, {"chapters", {"a1", "a2", "b1"}}, {"titles", {"বই খ", "বই ক"}}};
          text = kLost + kFound + kKept;
        } else if (file_damaged) {
          // Only a2 fails to verify; a1 keeps book a in the record. The folder of a2 is then also
          // found as unlisted, but the offer holds sets of keys, so it appears once.
          want.books["a"].chapters.erase("a2");
          pending = {{"books", {"a"}}, {"chapters", {"a2"}}, {"titles", {"বই ক"}}};
          text = kRecovered + kOfferedAgain + kKept;
        } else {
          text = kRecovered + kKept;
        }
        EXPECT_EQ(*app->library, want);
        if (with_copy) {
          // Only a library that came from the previous copy is saved during recovery, already
          // without the dropped chapter. With no copy nothing is written, and the file stays
          // absent.
          EXPECT_EQ(read(s.dir.path / kStateFile), serialize_library(want));
        } else {
          EXPECT_FALSE(fs::exists(s.dir.path / kStateFile));
        }
        if (with_copy) {
          EXPECT_EQ(read(s.dir.path / kStatePreviousFile), good) << "the copy stays";
        }

        // What the student sees.
        const Json i = info(*app);
        EXPECT_EQ(i["pending"], pending);
        EXPECT_EQ(i["notices"], notice(with_copy ? "library_recovered" : "library_lost", text));

        // Later saves never touch the kept file.
        ASSERT_TRUE(remove_book(*app, "b").ok());
        // In the rounds without a copy the library holds no book b, and its removal must succeed
        // all the same.
        EXPECT_EQ(s.kept(), kept);
      }
}

// What the offer becomes beside what the start finds already there.
TEST(DamagedState, theOfferFollowsTheCatalogueAndAPlanKeptBefore) {
  // In the second case the kept plan names z and a without chapters, so the catalogue supplies z1,
  // a1 and a2, and the offer adds b1. The kept books stay first, b is appended, and the titles are
  // built anew. In the third the origin makes keep_offer refuse, so the notice asks for a new
  // download.
  struct Case {
    const char* what;
    bool catalogue;
    Json pending_before;  // null: none
    Json pending_after;
    std::string text;
  } cases[] = {
      {"no catalogue names what is on disk", false, nullptr, nullptr, kLost + kDownloadAgain + kKept},
      {"a kept plan of whole books takes the chapters in", true,
       {{"books", {"z", "a"}}, {"chapters", nullptr}, {"titles", {"Z"}}},
       {{"books", {"z", "a", "b"}}, {"chapters", {"a1", "a2", "b1", "z1"}}, {"titles", {"Z", "বই ক", "বই খ"}}},
       kLost + kFound + kKept},
      {"a kept plan from a folder stays as it was", true,
       {{"books", {"a"}}, {"chapters", nullptr}, {"titles", {"A"}}, {"origin", "file:///media/usb"}},
       {{"books", {"a"}}, {"chapters", nullptr}, {"titles", {"A"}}, {"origin", "file:///media/usb"}},
       kLost + kDownloadAgain + kKept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Installed s;
    if (!c.catalogue) fs::remove(s.dir.path / "manifest.json");
    else if (!c.pending_before.is_null()) {
      // A whole-book plan is named chapter by chapter from the catalogue.
      Json doc = Json::parse(read(s.dir.path / "manifest.json"));
      // Book z has no folder on disk. Without this entry its chapters could not be named, and
      // keep_offer would leave the kept plan alone.
      doc["classes"][0]["books"].push_back({{"id", "z"}, {"title", "Z"}, {"chapters", {{{"key", "z1"}}}}});
      put(s.dir.path / "manifest.json", doc.dump());
    }
    if (!c.pending_before.is_null()) put(s.dir.path / kPendingFile, c.pending_before.dump());
    // Unreadable, and with no previous copy beside it, so each case starts from an empty library.
    put(s.dir.path / kStateFile, "{");
    auto app = s.start();
    ASSERT_TRUE(app);
    const Json i = info(*app);
    EXPECT_EQ(i["pending"], c.pending_after);
    EXPECT_EQ(i["notices"], notice("library_lost", c.text));
    EXPECT_EQ(s.kept().begin()->second, "{");
  }
}

// A chapter removed after the previous copy was made is not offered again, and a
// start from a previous copy left behind by a cut-short start says nothing to the shelf.
TEST(DamagedState, aChapterGoneFromDiskIsNotOfferedAgain) {
  Installed s;
  // No "state.json" is written: the file is missing, not damaged. Recovery still runs because the
  // library comes from the copy, but it adds no notice.
  put(s.dir.path / kStatePreviousFile, serialize_library(s.lib));
  // With the folder gone, b1 counts as removed and is dropped without an offer, and book b goes
  // with its last chapter.
  fs::remove_all(s.site / "book/b1");
  std::string said;
  auto app = s.start(&said);
  ASSERT_TRUE(app);
  Local want = s.lib;
  want.books.erase("b");
  EXPECT_EQ(*app->library, want);
  EXPECT_EQ(read(s.dir.path / kStateFile), serialize_library(want));
  EXPECT_NE(said.find("state.json: missing; the library comes from"), std::string::npos) << said;
  const Json i = info(*app);
  EXPECT_EQ(i["pending"], nullptr);
  EXPECT_EQ(i["notices"], Json::array());
  EXPECT_TRUE(s.kept().empty());
}

TEST(DamagedState, sharedFilesThatDoNotVerifyLeaveTheRecord) {
  Installed s;
  put(s.dir.path / kStatePreviousFile, serialize_library(s.lib));
  // Valid JSON, but an array and so not a library record.
  put(s.dir.path / kStateFile, "[]");
  put(s.site / "shared/s.css", "body{x}");
  auto app = s.start();
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->library->shared_files.empty());
  EXPECT_FALSE(app->library->shared_hash.has_value()) << "the next job checks the shared files";
  EXPECT_EQ(app->library->books, s.lib.books);
}

// A removal cut short between its save and its deletes leaves the book's chapter folders
// behind: the next ordinary start deletes the folders no record lists, and nothing else.
TEST(OrdinaryStart, deletesTheChapterFoldersNoRecordLists) {
  Installed s;
  Local without_b = s.lib;
  without_b.books.erase("b");
  put(s.dir.path / kStateFile, serialize_library(without_b));
  // Only directories count as chapter folders, so a plain file beside them must survive.
  put(s.site / "book/stray.txt", "a file, not a chapter folder");
  auto app = s.start();
  ASSERT_TRUE(app);
  EXPECT_EQ(*app->library, without_b);
  EXPECT_FALSE(fs::exists(s.site / "book/b1"));
  for (const char* kept : {"book/a1/index.html", "book/a2/index.html", "shared/s.css", "book/stray.txt"})
    EXPECT_TRUE(fs::exists(s.site / kept)) << kept;
  EXPECT_EQ(read(s.dir.path / kStateFile), serialize_library(without_b));
}

TEST(DamagedPending, isKeptAsideAtTheStartWithADebugLine) {
  // A text cut short, a book id that is a number, and chapters given as a string instead of a
  // list.
  for (const std::string& bytes : {std::string("{\"books\":["), std::string("{\"books\":[1]}"),
                                  std::string("{\"books\":[\"a\"],\"chapters\":\"a1\"}")}) {
    SCOPED_TRACE(bytes);
    Installed s;
    put(s.dir.path / kPendingFile, bytes);
    std::string said;
    auto app = s.start(&said);
    ASSERT_TRUE(app);
    // The start has already moved the plan aside, so `info` finds none and must not report it
    // again.
    testing::internal::CaptureStderr();
    EXPECT_EQ(info(*app)["pending"], nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const auto kept = s.kept("pending.json.damaged-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.begin()->second, bytes);
    EXPECT_FALSE(fs::exists(s.dir.path / kPendingFile));
    const std::string line = (s.dir.path / kPendingFile).string() +
                             ": ignored, not readable as a kept download plan (";
    EXPECT_EQ(said.find(line), 0u) << said;
    // The line was found at position 0, so a search from 1 finds only a repetition.
    EXPECT_EQ(said.find(line, 1), std::string::npos) << "said once: " << said;
    EXPECT_NE(said.find("kept as " + (s.dir.path / kept.begin()->first).string()), std::string::npos);
  }
}
