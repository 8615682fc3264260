/*
 * Exercises the library record from its JSON bytes up to the commands that use it, with real files
 * in temporary directories where the disk matters. The first tests feed text to parse_library and
 * compare what serialize_library writes. Later ones take such text through save_library,
 * load_library and load_library_state, and check which of the state file, its previous copy and
 * the files kept aside exist and what they hold. The command tests publish a record in a
 * LibraryState without saving it, then run library_command or remove_book on it, so a state file
 * found afterwards was written by the command.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fixture/platform.h"
#include "fixture/temp_dir.h"
#include "core/files.h"
#include "library/damaged_file.h"
#include "library/library.h"

namespace fs = std::filesystem;
using namespace ml;

namespace {

using fixture::TempDir;

void write(const fs::path& p, const std::string& bytes) {
  // Callers name files several folders deep, such as "book/k1/lesson/intro.html", and opening a
  // stream does not create folders.
  fs::create_directories(p.parent_path());
  // The stream is a temporary that closes at the end of this statement, so a read on the next line
  // sees the bytes. Binary mode keeps line ends and invalid UTF-8 exactly as given.
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string read(const fs::path& p) { return read_whole_file(p).value(); }

const std::string kChapter =
    R"({"n":1,"title":"t","label":"l","hash":"h","updated":null,"size":5,"files":[["a",1,"h"]]})";

// A whole document whose one book holds `chapter` under key "c1".
std::string with_chapter(const std::string& chapter, const std::string& class_n = "6") {
  // `class_n` is spliced in as raw text, so a case can pass spellings no C++ integer could carry,
  // such as "1e2" or "-0". `cover` and `color` are left out, so each accepted document also shows
  // that they are optional. The four closing braces end the chapters, the book, the books and the
  // root.
  return R"({"shared_files":[],"ext":{},"books":{"b":{"id":"b","title":"T","class_n":)" +
         class_n + R"(,"class_label":"L","downloaded_at":"d","chapters":{"c1":)" + chapter +
         "}}}}";
}

// `size` is a free number here, tied to no file: `files` stays empty and `updated` absent unless a
// test sets them.
LocalChapter chapter(std::uint64_t size) {
  LocalChapter c;
  c.n = 1;
  c.title = "t";
  c.label = "l";
  c.hash = "h";
  c.size = size;
  return c;
}

}  // namespace

// Each row changes one thing in an otherwise acceptable document, and only acceptance is compared.
// The number rows sit on the limits: 4294967295 is the largest 32-bit value and 4294967296 is one
// past it, while 1e2 is refused although it equals 100, because an integer must be written in
// plain digits. A record may also be an array of its fields in order: a chapter then has exactly
// seven elements, with null written out for an absent `updated`, so six or eight are refused.
TEST(ParseLibrary, acceptsOrRefusesEachRule) {
  struct Case {
    const char* what;
    std::string doc;
    bool ok;
  } cases[] = {
      {"minimal", R"({"shared_files":[],"ext":{},"books":{}})", true},
      {"whitespace around", " \n\t{\"shared_files\":[],\"ext\":{},\"books\":{}}\r\n ", true},
      {"full chapter", with_chapter(kChapter), true},
      {"missing ext", R"({"shared_files":[],"books":{}})", false},
      {"missing shared_files", R"({"ext":{},"books":{}})", false},
      {"books null", R"({"shared_files":[],"ext":{},"books":null})", false},
      {"shared_hash null", R"({"shared_hash":null,"shared_files":[],"ext":{},"books":{}})", true},
      {"shared_hash number", R"({"shared_hash":1,"shared_files":[],"ext":{},"books":{}})", false},
      {"duplicate top key", R"({"ext":{},"shared_files":[],"ext":{},"books":{}})", false},
      {"duplicate key in chapter", with_chapter(R"({"n":1,"n":1,"title":"t","label":"l","hash":"h","size":5,"files":[]})"), false},
      {"duplicate unknown key", R"({"x":1,"x":2,"shared_files":[],"ext":{},"books":{}})", false},
      {"duplicate key deep in unknown value",
       R"({"x":[{"y":{"z":1,"z":1}}],"shared_files":[],"ext":{},"books":{}})", false},
      {"duplicate ext url", R"({"shared_files":[],"ext":{"u":[1,"h"],"u":[1,"h"]},"books":{}})", false},
      {"unknown keys everywhere",
       with_chapter(R"({"n":1,"title":"t","label":"l","hash":"h","size":5,"files":[],"extra":{"a":[1.5,-2,null,true]}})"),
       true},
      {"class_n -1", with_chapter(kChapter, "-1"), false},
      {"class_n 1.5", with_chapter(kChapter, "1.5"), false},
      {"class_n 4294967296", with_chapter(kChapter, "4294967296"), false},
      {"class_n 4294967295", with_chapter(kChapter, "4294967295"), true},
      {"class_n 1e2", with_chapter(kChapter, "1e2"), false},
      {"class_n -0", with_chapter(kChapter, "-0"), false},
      {"size 2^64-1", with_chapter(R"({"n":1,"title":"t","label":"l","hash":"h","size":18446744073709551615,"files":[]})"), true},
      {"size 2^64", with_chapter(R"({"n":1,"title":"t","label":"l","hash":"h","size":18446744073709551616,"files":[]})"), false},
      {"required text null", with_chapter(R"({"n":1,"title":null,"label":"l","hash":"h","size":5,"files":[]})"), false},
      {"file entry of two", with_chapter(R"({"n":1,"title":"t","label":"l","hash":"h","size":5,"files":[["a",1]]})"), false},
      {"file entry of four", with_chapter(R"({"n":1,"title":"t","label":"l","hash":"h","size":5,"files":[["a",1,"h","x"]]})"), false},
      {"file entry as object", with_chapter(R"({"n":1,"title":"t","label":"l","hash":"h","size":5,"files":[{"path":"a","size":1,"hash":"h"}]})"), false},
      {"ext entry of three", R"({"shared_files":[],"ext":{"u":[1,"h","x"]},"books":{}})", false},
      {"ext entry swapped", R"({"shared_files":[],"ext":{"u":["h",1]},"books":{}})", false},
      {"chapter as array", with_chapter(R"([1,"t","l","h",null,5,[["a",1,"h"]]])"), true},
      {"chapter array one short", with_chapter(R"([1,"t","l","h",null,5])"), false},
      {"chapter array one long", with_chapter(R"([1,"t","l","h",null,5,[],0])"), false},
      {"root as array", R"([null,null,[],{},{}])", true},
      {"root not a record", R"("state")", false},
      {"trailing text", R"({"shared_files":[],"ext":{},"books":{}}x)", false},
      {"two values", R"({"shared_files":[],"ext":{},"books":{}}{})", false},
      {"byte order mark", "\xEF\xBB\xBF{\"shared_files\":[],\"ext\":{},\"books\":{}}", false},
      {"empty", "", false},
      {"deep ignored value", "{\"x\":" + std::string(500, '[') + std::string(500, ']') +
       ",\"shared_files\":[],\"ext\":{},\"books\":{}}", true},
      {"nesting past 512 levels", "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') +
       ",\"shared_files\":[],\"ext\":{},\"books\":{}}", false},
      {"text not UTF-8", "{\"server\":\"\xFF\",\"shared_files\":[],\"ext\":{},\"books\":{}}", false},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since the rows share one assertion.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_library(c.doc).has_value(), c.ok) << c.doc;
  }
}

// The reader's JSON grammar, checked against an independent JSON parser: each text sits
// once as an ignored value (any JSON) and once as a text field (strings only).
TEST(ParseLibrary, grammarAgreesWithReferenceParser) {
  const char* texts[] = {
      "0", "-0", "01", "-", "+1", "1.", ".5", "1.5", "1e", "1e+", "1E-2", "-0.0e0", "0x1",
      "18446744073709551616", "NaN", "Infinity", "true", "tru", "truex", "false",
      "null", "nul", "[]", "[[],{}]", "[1,]", "[,1]", "[1 2]", "{}", "{\"a\":1,}", "{,}",
      "{\"a\" 1}", "{1:2}", "{\"a\":}", "[1]]", "{\"a\":[}", " [ 1 , { \"b\" : null } ] ",
      "[\f1]", "/*c*/1", "\"\"", "\"ab\"", "\"\\u00e9\\n\\/\\\"\"", "\"\\ud83d\\ude00\"",
      "\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83dx\"", "\"\\ud83d\\u0041\"", "\"\\x\"", "\"\\u12\"",
      "\"\\u00G0\"", "\"a\tb\"", "\"a\x7f\"", "\"\xC3\xA9\"", "\"\xC3\"", "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"", "\"\xC0\x80\"", "\"\xE0\x80\x80\"", "\"\xF0\x9F\x98\x80\"",
      "\"\xE0\xA6\x95\"", "\"\xEF\xBF\xBF\"", "\"open",
      // Each special byte alone in the second eight-byte word of the text.
      "\"abcdefgh\\nijklmnopqrstuvw\"", "\"abcdefgh\\\"ijklmnopqrstuvw\"", "\"abcdefgh\x01ijklmnopqrstuvw\"",
      "\"abcdefgh\x1fijklmnopqrstuvw\"", "\"abcdefgh\xC3\xA9ijklmnopqrstuvw\"", "\"abcdefgh\xFFijklmnopqrstuvw\"",
      "\"abcdefgh\"ijklmnopqrstuvw\"", "\"abcdefgh\x7f~ ijklmnopqrstuvw\"", "\"abcdefgh\x80ijklmnopqrstuvw\"",
  };
  // Texts that close their value early, such as "[1]]", are wanted too: both parsers get the same
  // whole document, so they must agree on what the leftover bytes do to it.
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    const std::string any = std::string("{\"x\":") + t + ",\"shared_files\":[],\"ext\":{},\"books\":{}}";
    // Under an unknown key the value's type cannot matter, so acceptance here depends on grammar
    // alone.
    EXPECT_EQ(parse_library(any).has_value(), nlohmann::json::accept(any));
    const std::string text = std::string("{\"server\":") + t + ",\"shared_files\":[],\"ext\":{},\"books\":{}}";
    auto local = parse_library(text);
    // The reference parser throws on text it does not accept, so refused documents have to leave
    // the loop before the parse below.
    if (!nlohmann::json::accept(text)) {
      EXPECT_FALSE(local.has_value());
      continue;
    }
    const nlohmann::json server = nlohmann::json::parse(text)["server"];
    // `server` is optional text: a string or null is taken, while valid JSON of another type, such
    // as 0 or [], must still refuse the whole document.
    ASSERT_EQ(local.has_value(), server.is_string() || server.is_null());
    if (server.is_string()) {
      // Comparing the decoded text catches escapes that are accepted but turned into the wrong
      // bytes, such as a surrogate pair that should become one four-byte character.
      EXPECT_EQ(local->server, server.get<std::string>());
    }
  }
  // Grammatical JSON even where a double cannot hold it; only integer fields care.
  EXPECT_TRUE(parse_library(R"({"x":1e999,"shared_files":[],"ext":{},"books":{}})").has_value());
  const std::string nul("{\"server\":\"a\0b\",\"shared_files\":[],\"ext\":{},\"books\":{}}", 52);
  EXPECT_FALSE(parse_library(nul).has_value());  // a raw NUL inside text
}

TEST(ParseLibrary, readsArrayFormAndKeepsLargeSizesExactly) {
  // The book is written as an array of its eight fields in order, while its chapter is an object
  // inside it, so the two forms can be mixed. `server` is missing altogether, which an object
  // allows.
  auto local = parse_library(
      R"({"shared_hash":null,"shared_files":[["s.js",3,"x"]],"ext":{"https://c/a.js":[7,"e"]},)"
      R"("books":{"b":["b","T",4294967295,"L",null,"#fff","d",)"
      R"({"c":{"n":2,"title":"t","label":"l","hash":"h","size":9007199254740993,"files":[]}}]}})");
  ASSERT_TRUE(local.has_value());
  EXPECT_FALSE(local->shared_hash.has_value());
  EXPECT_EQ(local->shared_files, (std::vector<FileEntry>{{"s.js", 3, "x"}}));
  EXPECT_EQ(local->ext.at("https://c/a.js"), (ExtEntry{7, "e"}));
  const LocalBook& b = local->books.at("b");
  EXPECT_EQ(b.class_n, 4294967295u);
  EXPECT_FALSE(b.cover.has_value());
  EXPECT_EQ(b.color, "#fff");
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. A reader passing
  // through a double would give 9007199254740992.
  EXPECT_EQ(b.chapters.at("c").size, 9007199254740993ull);
  // The comma in the searched text marks where the digits must end, so a longer number would not
  // match.
  EXPECT_NE(serialize_library(*local).find("\"size\":9007199254740993,"), std::string::npos);
}

TEST(SerializeLibrary, writesCompactOrderedBytes) {
  // Books out of order, unknown keys, missing optionals, text that needs escapes.
  auto local = parse_library(
      "{\"books\":{\"b2\":{\"id\":\"b2\",\"title\":\"গণিত\",\"class_n\":7,\"class_label\":\"সপ্তম\","
      "\"downloaded_at\":\"2024\",\"chapters\":{},\"junk\":1},"
      "\"b1\":{\"id\":\"b1\",\"title\":\"q\\\"b\\\\s\\n\\u0001/\",\"class_n\":6,\"class_label\":\"x\","
      "\"cover\":\"/c.png\",\"color\":null,\"downloaded_at\":\"d\",\"chapters\":{"
      "\"k2\":{\"n\":2,\"title\":\"t\",\"label\":\"l\",\"hash\":\"h\",\"updated\":\"u\",\"size\":1,"
      "\"files\":[[\"p\",1,\"f\"]]},"
      "\"k10\":{\"n\":10,\"title\":\"t\",\"label\":\"l\",\"hash\":\"h\",\"size\":2,\"files\":[]}}}},"
      "\"ext\":{\"u2\":[2,\"e\"],\"u1\":[1,\"e\"]},\"shared_files\":[[\"z\",0,\"a\"],[\"a\",0,\"b\"]],"
      "\"shared_hash\":\"sh\",\"other\":{}}");
  ASSERT_TRUE(local.has_value());
  // Books, chapters and `ext` come out in byte order of their keys, so "k10" precedes "k2" because
  // '1' sorts before '2'. `shared_files` is a list and keeps "z" before "a" as read. The unknown
  // keys `junk` and `other` are dropped, and absent optionals are written as null rather than left
  // out.
  const std::string expected =
      "{\"server\":null,\"shared_hash\":\"sh\",\"shared_files\":[[\"z\",0,\"a\"],[\"a\",0,\"b\"]],"
      "\"ext\":{\"u1\":[1,\"e\"],\"u2\":[2,\"e\"]},\"books\":{"
      "\"b1\":{\"id\":\"b1\",\"title\":\"q\\\"b\\\\s\\n\\u0001/\",\"class_n\":6,\"class_label\":\"x\","
      "\"cover\":\"/c.png\",\"color\":null,\"downloaded_at\":\"d\",\"chapters\":{"
      "\"k10\":{\"n\":10,\"title\":\"t\",\"label\":\"l\",\"hash\":\"h\",\"updated\":null,\"size\":2,"
      "\"files\":[]},"
      "\"k2\":{\"n\":2,\"title\":\"t\",\"label\":\"l\",\"hash\":\"h\",\"updated\":\"u\",\"size\":1,"
      "\"files\":[[\"p\",1,\"f\"]]}}},"
      "\"b2\":{\"id\":\"b2\",\"title\":\"গণিত\",\"class_n\":7,\"class_label\":\"সপ্তম\",\"cover\":null,"
      "\"color\":null,\"downloaded_at\":\"2024\",\"chapters\":{}}}}";
  EXPECT_EQ(serialize_library(*local), expected);
  // Reading the output back must give an equal record, so the sorting and the added nulls lose
  // nothing.
  EXPECT_EQ(parse_library(expected), local);

  // Text that is not UTF-8 is written repaired, so the file always reads back.
  Local bad;
  // The byte FF never occurs in UTF-8 and is replaced by U+FFFD, the bytes EF BF BD. The quote
  // right after it must still be escaped, so the repair may not swallow the next byte.
  bad.server = "a\xFF\"";
  EXPECT_EQ(serialize_library(bad),
            "{\"server\":\"a\xEF\xBF\xBD\\\"\",\"shared_hash\":null,\"shared_files\":[],"
            "\"ext\":{},\"books\":{}}");
  // The repaired text differs from the original, so only readability can be asked for here, not
  // equality.
  EXPECT_TRUE(parse_library(serialize_library(bad)).has_value());
  // The characters that need escapes stand at offsets 10, 19 and 30 with plain runs between them,
  // so a writer that copies runs in blocks must stop at each one. JSON requires escapes only below
  // 0x20, which is why 7F and the three-byte letter pass through unchanged.
  bad.server = "0123456789\"abcdefgh\\ijklmnopqr\x01stuvwxyz\x7f\xE0\xA6\x95";
  EXPECT_EQ(serialize_library(bad),
            "{\"server\":\"0123456789\\\"abcdefgh\\\\ijklmnopqr\\u0001stuvwxyz\x7f\xE0\xA6\x95\","
            "\"shared_hash\":null,\"shared_files\":[],\"ext\":{},\"books\":{}}");
}

TEST(LoadLibrary, unreadableOrDamagedFileGivesEmptyRecordAndStays) {
  TempDir dir;
  EXPECT_EQ(load_library(dir.path / "state.json"), Local{});
  // A directory under the file's name is a path that exists but cannot be read as a file; it must
  // give the empty record just like a missing one.
  fs::create_directory(dir.path / "state.json");
  EXPECT_EQ(load_library(dir.path / "state.json"), Local{});
  // The empty directory has to go before a file can be written under the same name.
  fs::remove(dir.path / "state.json");
  const std::string damaged = with_chapter(R"({"n":-1})");
  write(dir.path / "state.json", damaged);
  EXPECT_EQ(load_library(dir.path / "state.json"), Local{});
  // load_library only reads. Moving a damaged file aside is left to load_library_state and
  // save_library, so here the bytes must still be in place.
  EXPECT_EQ(read(dir.path / "state.json"), damaged);
}

TEST(SaveLibrary, replacesStateFileThroughTemporary) {
  TempDir dir;
  Local local = *parse_library(with_chapter(kChapter));
  ASSERT_TRUE(save_library(dir.path, local).ok());
  EXPECT_EQ(read(dir.path / "state.json"), serialize_library(local));
  // The rename turns the temporary file into the state file, so a leftover would mean the bytes
  // were copied instead.
  EXPECT_FALSE(fs::exists(dir.path / "state.json.tmp"));
  EXPECT_EQ(load_library(dir.path / "state.json"), local);
}

TEST(SaveLibrary, refusedWriteReportsOsTextAndKeepsStateFile) {
  TempDir dir;
  const std::string old = with_chapter(kChapter);
  // The old file has to be a readable library: a damaged one would be moved aside by the save, and
  // the check at the end would then fail for another reason.
  write(dir.path / "state.json", old);
  // A directory in the temporary file's place refuses the write, even for root.
  fs::create_directory(dir.path / "state.json.tmp");
  auto st = save_library(dir.path, Local{});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), os_error_text(EISDIR));
  // These bytes are not in the form serialize_library writes, so a save that rewrote the same
  // record would show up here as well.
  EXPECT_EQ(read(dir.path / "state.json"), old);
}

// Every file in `dir` whose name begins with `prefix`, by name.
std::map<std::string, std::string> files_named(const fs::path& dir, const std::string& prefix) {
  // Maps each name to the file's whole content, so a caller can check both how many files were
  // kept and what is in them.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out[name] = read(e.path());
  }
  return out;
}

TEST(SaveLibrary, keepsTheRecordItReplacesAsThePreviousCopy) {
  TempDir dir;
  Local local = *parse_library(with_chapter(kChapter));
  ASSERT_TRUE(save_library(dir.path, local).ok());
  EXPECT_FALSE(fs::exists(dir.path / kStatePreviousFile)) << "nothing was replaced";
  const std::string first = read(dir.path / kStateFile);
  // Changes the record so that the first and second saves differ in bytes; otherwise the copy
  // could not be told from the file that replaced it.
  local.server = "https://b.example";
  ASSERT_TRUE(save_library(dir.path, local).ok());
  EXPECT_EQ(read(dir.path / kStatePreviousFile), first);
  const std::string second = read(dir.path / kStateFile);
  // A third save shows that the copy moves along: it now holds the second record, and the first is
  // gone.
  ASSERT_TRUE(save_library(dir.path, Local{}).ok());
  EXPECT_EQ(read(dir.path / kStatePreviousFile), second);
  EXPECT_EQ(read(dir.path / kStateFile), serialize_library(Local{}));
  EXPECT_FALSE(fs::exists(dir.path / kStatePreviousTempFile));
}

// Whatever replaced the state file since it was read, a save keeps it aside byte for
// byte before it writes, never makes it the previous copy, and never writes over a
// file kept earlier, even in the same second.
TEST(SaveLibrary, aDamagedStateFileIsKeptAsideNeverReplaced) {
  const std::string good = with_chapter(kChapter);
  TempDir dir;
  write(dir.path / kStateFile, good);
  ASSERT_TRUE(save_library(dir.path, Local{}).ok());  // the previous copy is `good`
  // Four kinds of damage: a field of the wrong type, a document cut off after 40 bytes, text that
  // is not JSON, and a repeated key in otherwise valid JSON. The last would slip past a parser
  // that lets the later key win.
  const std::string damaged[] = {with_chapter(R"({"n":"1"})"), good.substr(0, 40), "{not json",
                                 R"({"shared_files":[],"ext":{},"books":{},"books":{}})"};
  std::vector<std::string> want;
  for (const std::string& bytes : damaged) {
    SCOPED_TRACE(bytes);
    // Replaces the good file left by the previous round's save, so each round's save meets a
    // damaged file again.
    write(dir.path / kStateFile, bytes);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(save_library(dir.path, Local{}).ok());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("kept as " + (dir.path / "state.json.damaged-").string()), std::string::npos)
        << said;
    EXPECT_EQ(read(dir.path / kStateFile), serialize_library(Local{}));
    // The directory is shared by the rounds, so kept files pile up: after the third round there
    // must be three, each with its own bytes. A save that reused a name within one second would
    // leave fewer.
    want.push_back(bytes);
    std::vector<std::string> kept;
    for (const auto& [name, content] : files_named(dir.path, "state.json.damaged-")) kept.push_back(content);
    // Both lists are sorted by content because the kept names carry the time and a possible
    // suffix, and the test should not depend on how those sort.
    std::sort(kept.begin(), kept.end());
    std::vector<std::string> expected = want;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kept, expected);
    // Each save met a damaged file, so none had a record worth copying, and the copy made before
    // the loop must survive the four rounds.
    EXPECT_EQ(read(dir.path / kStatePreviousFile), good) << "a damaged file is never the previous copy";
  }
}

TEST(SaveLibrary, aDamagedFileThatCannotBeKeptAsideStopsTheSave) {
  if (!fixture::permission_bits_hold()) GTEST_SKIP() << "folder permission bits do not bind here";
  TempDir dir;
  write(dir.path / kStateFile, "{not json");
  // Without write permission on the folder no entry in it can be renamed, while the remaining bits
  // still let the save open the file and find it damaged.
  fs::permissions(dir.path, fs::perms::owner_read | fs::perms::owner_exec);
  auto st = save_library(dir.path, Local{});
  // Restored before any assertion, because a failing ASSERT returns from the test at once and
  // would leave the folder locked.
  fs::permissions(dir.path, fs::perms::owner_all);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("could not be kept aside"), std::string::npos) << st.error();
  EXPECT_EQ(read(dir.path / kStateFile), "{not json");
}

TEST(DamagedName, neverNamesAFileKeptBefore) {
  TempDir dir;
  const fs::path file = dir.path / "x.json";
  // Only the name is worked out: "x.json" itself does not exist. The moment is passed in rather
  // than taken from the clock, which makes the expected name fixed; its dashes and colons are
  // dropped.
  EXPECT_EQ(damaged_name(file, "2026-12-15T01:48:09Z"), dir.path / "x.json.damaged-20261215T014809Z");
  // With the plain name and "-2" both taken, the search has to go on to "-3", so it must test each
  // candidate rather than add one fixed suffix.
  write(dir.path / "x.json.damaged-20261215T014809Z", "1");
  write(dir.path / "x.json.damaged-20261215T014809Z-2", "2");
  EXPECT_EQ(damaged_name(file, "2026-12-15T01:48:09Z"), dir.path / "x.json.damaged-20261215T014809Z-3");
}

// A start finds its state file damaged: the file goes aside byte for byte and the
// library comes from the previous copy when that reads, else it is empty.
TEST(LoadLibraryState, keepsADamagedFileAsideAndFallsBackToThePreviousCopy) {
  // The rows pair a state file with a previous copy. In the first the copy is damaged, which must
  // not matter while the state file reads. In the "missing, copy" row the library comes from the
  // copy, yet `damaged` stays unset because there was no file to find fault with.
  const Local good = *parse_library(with_chapter(kChapter));
  struct Case {
    const char* what;
    std::string state;     // "" for none
    std::string previous;  // "" for none
    LibrarySource source;
    bool damaged;
    Local local;
  } cases[] = {
      {"readable", serialize_library(good), "{not json", LibrarySource::file, false, good},
      {"wrong type, copy", with_chapter(R"({"n":"1"})"), serialize_library(good), LibrarySource::previous, true, good},
      {"truncated, no copy", serialize_library(good).substr(0, 60), "", LibrarySource::none, true, Local{}},
      {"not JSON, damaged copy", "\xff\xfe", "{\"books\":", LibrarySource::none, true, Local{}},
      {"missing, copy", "", serialize_library(good), LibrarySource::previous, false, good},
      {"missing, no copy", "", "", LibrarySource::none, false, Local{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (!c.state.empty()) write(dir.path / kStateFile, c.state);
    if (!c.previous.empty()) write(dir.path / kStatePreviousFile, c.previous);
    // Capturing keeps the expected message out of the test output and allows it to be checked
    // below; each capture must be ended by GetCapturedStderr before the next begins.
    testing::internal::CaptureStderr();
    LibraryLoad load = load_library_state(dir.path);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(load.source, c.source);
    EXPECT_EQ(load.local, c.local);
    EXPECT_EQ(load.damaged.has_value(), c.damaged);
    const auto kept = files_named(dir.path, "state.json.damaged-");
    if (c.damaged) {
      // ASSERT rather than EXPECT, because the lines below dereference `load.kept`.
      ASSERT_EQ(kept.size(), 1u);
      ASSERT_TRUE(load.kept.has_value());
      EXPECT_EQ(read(*load.kept), c.state);
      // Loading only renames the damaged file. It writes no new state file, even when the library
      // came from the copy; that waits for the next save.
      EXPECT_FALSE(fs::exists(dir.path / kStateFile));
      EXPECT_NE(said.find("kept as " + load.kept->string()), std::string::npos) << said;
    } else {
      EXPECT_TRUE(kept.empty());
      EXPECT_FALSE(load.kept.has_value());
    }
    if (!c.previous.empty()) {
      // The copy is the source of recovery, so a start must leave its bytes alone whether it was
      // used, damaged or not needed.
      EXPECT_EQ(read(dir.path / kStatePreviousFile), c.previous);
    }
    // Holds for the last row alone: with neither file present, as on a first run, a start has
    // nothing to report.
    if (c.state.empty() && c.source == LibrarySource::none) {
      EXPECT_EQ(said, "");
    }
  }
}

namespace {

// The parts of the application state that the library commands reach.
struct LibraryState {
  fs::path data_dir, site_dir;
  std::atomic<bool> busy{false};
  FairMutex library_lock;
  LibraryRecord library = std::make_shared<const Local>();
  // The context holds references to these members, so this object must outlive it. `reading` is
  // left at its null default, so remove_book skips the reading records in these tests.
  LibraryContext context() { return {library_lock, library, data_dir, site_dir}; }
  // Publishes `change` applied to a copy of the record, without saving it.
  template <class F>
  void edit(F change) {
    // Works on a copy because a published record never changes: a test that took the pointer
    // earlier still sees the old one.
    Local next = *library;
    change(next);
    library = std::make_shared<const Local>(std::move(next));
  }
};

// The `ml::` prefix names the real command, while this overload lets the tests pass the state
// itself. The temporary context lives until the call returns.
Json library_command(LibraryState& s) { return ml::library_command(s.context(), s.busy); }
Status remove_book(LibraryState& s, const std::string& id) { return ml::remove_book(s.context(), id); }

}  // namespace

TEST(LibraryCommand, emptyLibrary) {
  LibraryState app;
  // Object keys appear in the order library_command assigns them, so changing the order of those
  // assignments changes this text.
  EXPECT_EQ(library_command(app).dump(), R"({"books":[],"shared_hash":null,"busy":false,"shared_bytes":0})");
}

TEST(LibraryCommand, viewsBooksWithSizesInByteOrder) {
  LibraryState app;
  app.busy = true;
  Local lib;
  lib.shared_hash = "sh";
  // These two and the outside file below add up to the expected `shared_bytes`: 700 + 300 + 25 =
  // 1025, counted once although there are two books.
  lib.shared_files = {{"shared/a.css", 700, "h"}, {"shared/b.js", 300, "h"}};
  lib.ext["https://cdn.example/x.js"] = {25, "h"};
  LocalBook b;
  b.id = "b";
  b.title = "বই";
  b.class_n = 6;
  b.class_label = "L";
  b.cover = "/c.png";
  b.downloaded_at = "d";
  // Inserted as ch2, ch10, ch3 but viewed as ch10, ch2, ch3, the byte order of the map. The book's
  // size is 10 + 20 + 30 = 60.
  b.chapters["ch2"] = chapter(10);
  b.chapters["ch10"] = chapter(20);
  b.chapters["ch3"] = chapter(30);
  b.chapters["ch3"].updated = "u";
  // The view must not pass the file list on: the expected text for ch3 has no `files` key.
  b.chapters["ch3"].files = {{"book/ch3/a", 30, "h"}};
  lib.books["b"] = b;
  LocalBook a = b;
  // Added after "b" but listed first, since books are viewed in id order. Having no chapters, it
  // must show an empty list and size 0 rather than leave the keys out.
  a.id = "a";
  a.chapters.clear();
  lib.books["a"] = a;
  app.library = std::make_shared<const Local>(lib);

  const std::string ch = R"("n":1,"title":"t","label":"l","hash":"h",)";
  EXPECT_EQ(library_command(app).dump(),
            R"({"books":[{"id":"a","title":"বই","class_n":6,"class_label":"L","cover":"/c.png",)"
            R"("color":null,"downloaded_at":"d","chapters":[],"size":0,"cover_size":0},)"
            R"({"id":"b","title":"বই","class_n":6,"class_label":"L","cover":"/c.png",)"
            R"("color":null,"downloaded_at":"d","chapters":[)"
            R"({"key":"ch10",)" + ch + R"("updated":null,"size":20},)"
            R"({"key":"ch2",)" + ch + R"("updated":null,"size":10},)"
            R"({"key":"ch3",)" + ch + R"("updated":"u","size":30}],"size":60,"cover_size":0}],)"
            R"("shared_hash":"sh","busy":true,"shared_bytes":1025})");
}

namespace {

// A data directory with a site holding two books' chapters, a cover, a shared file
// and a file beside the data directory that no removal may touch.
struct Installed {
  TempDir dir;
  LibraryState app;
  Installed() {
    app.data_dir = dir.path / "data";
    app.site_dir = app.data_dir / "site";
    // Each file holds its own relative path as content, which gives the cover a known size:
    // "covers/b.png" is 12 bytes.
    for (const char* f : {"book/k1/lesson/intro.html", "book/k2/a.js", "book/o1/index.html",
                          "covers/b.png", "shared/s.js"})
      write(app.site_dir / f, f);
    write(dir.path / "outside.png", "keep");
    LocalBook b;
    b.id = "b";
    // Two leading slashes, so the cover is found only if cover_site_path strips both; one left
    // over would make the path absolute.
    b.cover = "//covers/b.png";
    b.chapters["k1"] = chapter(1);
    b.chapters["k2"] = chapter(2);
    b.chapters["k2"].files = {{"shared/s.js", 1, "h"}};  // outside the chapter: stays
    LocalBook o;
    o.id = "o";
    o.chapters["o1"] = chapter(3);
    // Publishes without saving, so no state file exists until a command writes one.
    app.edit([&](Local& lib) {
      lib.books["b"] = b;
      lib.books["o"] = o;
      lib.shared_files = {{"shared/s.js", 1, "h"}};
    });
  }
  bool site_has(const char* rel) const { return fs::exists(app.site_dir / rel); }
  // Reads the disk anew instead of the published record, so comparing the two shows whether the
  // save and the publication agree.
  Local saved() const { return load_library(app.data_dir / "state.json"); }
};

}  // namespace

TEST(LibraryCommand, coverSizeIsTheCoverFileInTheSiteAndNothingOutsideIt) {
  Installed s;
  struct Case {
    std::optional<std::string> cover;
    std::uint64_t size;
  } cases[] = {
      {"//covers/b.png", std::string("covers/b.png").size()},
      {std::nullopt, 0},
      {"/covers/missing.png", 0},
      {"/covers", 0},            // a directory
      {"/../outside.png", 0},    // beside the data directory
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cover.value_or("(none)"));
    s.app.edit([&](Local& lib) { lib.books["b"].cover = c.cover; });
    // Index 0 is book "b", which sorts before "o". Changing the cover leaves the ids alone, so
    // this holds for each row.
    const Json view = library_command(s.app);
    EXPECT_EQ(view["books"][0]["cover_size"], c.size);
  }
}

TEST(RemoveBook, deletesChaptersAndCoverAndSaves) {
  Installed s;
  ASSERT_TRUE(remove_book(s.app, "b").ok());
  EXPECT_FALSE(s.site_has("book/k1"));
  EXPECT_FALSE(s.site_has("book/k2"));
  EXPECT_FALSE(s.site_has("covers/b.png"));
  EXPECT_TRUE(s.site_has("book/o1/index.html"));
  // Chapter k2 lists this file, yet it stays: removal deletes the folder named by the chapter's
  // key and does not follow the file list, which may name files that other books use.
  EXPECT_TRUE(s.site_has("shared/s.js"));
  EXPECT_FALSE(s.app.library->books.contains("b"));
  EXPECT_EQ(s.saved(), *s.app.library);
  EXPECT_EQ(s.saved().shared_files.size(), 1u);
}

TEST(RemoveBook, unknownIdSavesUnchangedRecord) {
  Installed s;
  const Local before = *s.app.library;
  ASSERT_TRUE(remove_book(s.app, "nope").ok());
  EXPECT_EQ(*s.app.library, before);
  // There was no state file before the call, so its presence shows that an unknown id still goes
  // through the save.
  EXPECT_EQ(read(s.app.data_dir / "state.json"), serialize_library(before));
}

TEST(RemoveBook, missingChapterDirectoryAndNoCoverAreFine) {
  Installed s;
  // Deleting k1 beforehand imitates a folder already gone; the removal must carry on and still
  // delete k2.
  fs::remove_all(s.app.site_dir / "book/k1");
  s.app.edit([](Local& lib) { lib.books["b"].cover.reset(); });
  ASSERT_TRUE(remove_book(s.app, "b").ok());
  EXPECT_FALSE(s.site_has("book/k2"));
  // Only a recorded cover is deleted. With the field cleared, the image on disk belongs to nothing
  // the removal knows of.
  EXPECT_TRUE(s.site_has("covers/b.png"));
  EXPECT_FALSE(s.saved().books.contains("b"));
}

TEST(RemoveBook, unsafeKeyOrCoverDeletesNothingOutside) {
  struct Case {
    const char* key;
    const char* cover;
  } cases[] = {{"..", "/../../outside.png"}, {"", "/"}, {".", "/covers/../../../outside.png"},
               {"k1/../..", "\\..\\..\\outside.png"}, {"ok", "/book"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " | " + c.cover);
    // A fresh tree for each row, so a file lost in one cannot hide or cause a failure in the next.
    Installed s;
    s.app.edit([&](Local& lib) {
      LocalBook& b = lib.books["b"];
      // With k1 and k2 gone from the record, their folders may not be touched. A key of "" or "."
      // joined to "book/" would name the folder of all chapters, and ".." the whole site, so any
      // loss below points to the key or the cover.
      b.chapters.clear();
      b.chapters[c.key] = chapter(1);
      b.cover = c.cover;
    });
    // Skipping an unsafe path is not an error: the book still leaves the record.
    ASSERT_TRUE(remove_book(s.app, "b").ok());
    for (const char* f : {"book/k1/lesson/intro.html", "book/k2/a.js", "book/o1/index.html",
                          "covers/b.png", "shared/s.js"})
      EXPECT_TRUE(s.site_has(f)) << f;
    EXPECT_TRUE(fs::exists(s.dir.path / "outside.png"));
    EXPECT_FALSE(s.saved().books.contains("b"));
  }
}

TEST(RemoveBook, failedSaveReportsOsTextAndRemovesNothing) {
  Installed s;
  const LibraryRecord before = s.app.library;
  // A directory where the temporary file belongs makes the save fail, and remove_book must then
  // return before it publishes or deletes.
  fs::create_directories(s.app.data_dir / "state.json.tmp");
  auto st = remove_book(s.app, "b");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), os_error_text(EISDIR));
  // Compares the pointers, not the contents, so publishing even an equal record would fail here.
  EXPECT_EQ(s.app.library, before) << "the record published before stays";
  EXPECT_TRUE(s.site_has("book/k1/lesson/intro.html"));
  EXPECT_TRUE(s.site_has("covers/b.png"));
}
