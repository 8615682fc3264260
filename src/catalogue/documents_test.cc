/*
 * Pins down the contract of the content server's list documents: which ids give a book's document
 * a name, how malformed JSON is read, and the exact text written. The reading test feeds parsed
 * JSON with deliberate mistakes to the readers and compares the records that come out. The writing
 * test goes the other way, from records to JSON to text, then reads the result back and expects
 * equal records. The tests share no state and touch neither disk nor network.
 */
#include "catalogue/documents.h"

#include <gtest/gtest.h>

#include <string>

namespace ml {
namespace {

TEST(Documents, bookListsAreNamedOnlyForSafeIds) {
  // A null path marks an id that must be refused. The last id is given its length, because a plain
  // literal would end at the NUL and become the acceptable id "a".
  const std::pair<std::string, const char*> cases[] = {
      {"class-9__math", "desktop/books/class-9__math.json"},
      {"বই 1%#", "desktop/books/বই 1%#.json"},  // encoding is the URL's business
      {"a?b", nullptr},  // no name on Windows
      {"", nullptr},
      {".", nullptr},
      {"..", nullptr},
      {"a/b", nullptr},
      {"a\\b", nullptr},
      {"c:x", nullptr},
      {std::string("a\0b", 3), nullptr},
  };
  for (const auto& [id, path] : cases) {
    SCOPED_TRACE(id);
    const auto got = book_document(id);
    // Leaves the test on a mismatch, so the dereference below never meets an empty optional.
    ASSERT_EQ(got.has_value(), path != nullptr);
    if (path) {
      EXPECT_EQ(*got, path);
    }
  }
}

TEST(Documents, mistypedPartsReadAsDefaults) {
  const Json shared = Json::parse(R"({
    "files": [["a.css", 3, "h1"], ["no size", "3", "h"], ["short", 1], 7, ["b.js", 0, "h2", "more"]],
    "ext": {"https://z/x.js": [5, "hz"], "https://a/y.js": "not a list",
            "https://m/k.js": [-1, 2], "https://n/n.js": [9]},
    "ext_at_origin": 1})");
  const SharedList s = read_shared_list(shared);
  // Two of the five entries survive: a size in quotes, a missing hash and a bare 7 each drop
  // theirs, while a surplus fourth element is ignored.
  EXPECT_EQ(s.files, (std::vector<ListedFile>{{"a.css", 3, "h1"}, {"b.js", 0, "h2"}}));
  // Unlike files, a malformed external keeps its URL: [-1, 2] reads as size 0 and no hash, and [9]
  // keeps its size.
  const std::map<std::string, ListedExternal> ext = {{"https://a/y.js", {0, ""}},
                                                     {"https://m/k.js", {0, ""}},
                                                     {"https://n/n.js", {9, ""}},
                                                     {"https://z/x.js", {5, "hz"}}};
  EXPECT_EQ(s.ext, ext);
  EXPECT_FALSE(s.ext_at_origin);  // only JSON true says so
  EXPECT_TRUE(read_shared_list(Json::parse(R"({"ext_at_origin": true})")).ext_at_origin);
  for (const char* odd : {R"([1, 2])", R"({"files": {}, "ext": []})", "null"}) {
    SCOPED_TRACE(odd);
    const SharedList empty = read_shared_list(Json::parse(odd));
    EXPECT_TRUE(empty.files.empty());
    EXPECT_TRUE(empty.ext.empty());
  }

  const BookFiles b = read_book_files(Json::parse(R"({
    "cover": ["c.png", 1, "hc"],
    "chapters": {"k2": [["x", 1, "h"], "junk"], "k1": "not a list", "k3": []}})"));
  EXPECT_EQ(b.cover, (ListedFile{"c.png", 1, "hc"}));
  // k1 counts although its value is no list, so a lookup gives an empty list for it and nullptr
  // only for the absent k4.
  ASSERT_EQ(b.chapters.size(), 3u);
  EXPECT_EQ(b.chapters[0].first, "k2");  // the document's order
  ASSERT_NE(chapter_files(b, "k2"), nullptr);
  EXPECT_EQ(*chapter_files(b, "k2"), (std::vector<ListedFile>{{"x", 1, "h"}}));
  ASSERT_NE(chapter_files(b, "k1"), nullptr);
  EXPECT_TRUE(chapter_files(b, "k1")->empty());
  EXPECT_EQ(chapter_files(b, "k4"), nullptr);
  const BookFiles odd = read_book_files(Json::parse(R"({"cover": "c.png", "chapters": [1]})"));
  EXPECT_FALSE(odd.cover.has_value());
  EXPECT_TRUE(odd.chapters.empty());
}

// The written form is what another computer's import reads back, and what a web server
// hands out unchanged: its bytes are fixed, key order and layout included.
TEST(Documents, writtenInTheServersFormAndReadBack) {
  SharedList shared;
  shared.files = {{"shared/a.css", 12, "h1"}};
  shared.ext = {{"https://z/x.js", {5, "hz"}}, {"https://a/বই.js", {7, "ha"}}};
  shared.ext_at_origin = true;
  const std::string shared_text = document_text(shared_list_json(shared));
  EXPECT_EQ(shared_text,
            "{\n  \"files\": [\n    [\n      \"shared/a.css\",\n      12,\n      \"h1\"\n    ]\n  ],\n"
            "  \"ext\": {\n    \"https://a/বই.js\": [\n      7,\n      \"ha\"\n    ],\n"
            "    \"https://z/x.js\": [\n      5,\n      \"hz\"\n    ]\n  },\n"
            "  \"ext_at_origin\": true\n}\n");
  const SharedList back = read_shared_list(Json::parse(shared_text));
  EXPECT_EQ(back.files, shared.files);
  EXPECT_EQ(back.ext, shared.ext);
  EXPECT_TRUE(back.ext_at_origin);
  EXPECT_EQ(shared_list_json(SharedList{}).dump(), R"({"files":[],"ext":{}})");

  BookFiles book;
  // Sorting by key would put "k10" before "k9", since '1' is below '9', so this order shows that
  // the writer keeps the vector's.
  book.chapters = {{"k9", {{"b/k9/a.html", 3, "h9"}}}, {"k10", {}}};  // not in key order
  EXPECT_EQ(book_files_json(book).dump(), R"({"chapters":{"k9":[["b/k9/a.html",3,"h9"]],"k10":[]}})");
  book.cover = ListedFile{"covers/b.svg", 4, "hc"};
  const Json written = book_files_json(book);
  EXPECT_EQ(written.dump(),
            R"({"cover":["covers/b.svg",4,"hc"],"chapters":{"k9":[["b/k9/a.html",3,"h9"]],"k10":[]}})");
  const BookFiles read = read_book_files(written);
  EXPECT_EQ(read.cover, book.cover);
  EXPECT_EQ(read.chapters, book.chapters);
}

}  // namespace
}  // namespace ml
