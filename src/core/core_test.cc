#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include "core/fair_lock.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/text.h"
#include "fixture/links.h"
#include "fixture/temp_dir.h"

namespace fs = std::filesystem;
using namespace ml;

TEST(ContentHash, isFirstTwentyHexDigitsOfSha256) {
  EXPECT_EQ(content_hash("abc"), "ba7816bf8f01cfea4141");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SizeText, writesSizesAsThePagesDo) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "১ KB"},           {499, "১ KB"},          {1'499, "১ KB"},
      {1'500, "২ KB"},       {999'499, "৯৯৯ KB"},   {999'500, "১০০০ KB"},
      {1'000'000, "১.০ MB"}, {2'449'999, "২.৪ MB"}, {2'450'000, "২.৫ MB"},
      {12'400'000'000, "১২.৪০ GB"}, {1'005'000'000, "১.০১ GB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(size_text(bytes), want) << bytes;
}

TEST(Utf8Lossy, replacesEachMaximalInvalidSubpart) {
  EXPECT_EQ(utf8_lossy("ab"), "ab");
  EXPECT_EQ(utf8_lossy("\xE0\xA6\x95"), "\xE0\xA6\x95");           // ক
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xE0\xA6"), "\xEF\xBF\xBD");                 // cut short: one U+FFFD
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
}

// Each bound of each lead byte's range, and where a bad or missing byte ends the
// invalid subpart: the strict state reader, the validator and the repair all rest on it.
TEST(Utf8Sequence, lengthOrInvalidSubpartAtEachBound) {
  const std::pair<std::string_view, int> cases[] = {
      {"a", 1},
      {"\x7F", 1},
      {"\x80", -1},               // a continuation byte alone
      {"\xC1\xBF", -1},          // overlong two-byte form
      {"\xC2\x80", 2},
      {"\xDF\xBF", 2},
      {"\xC2\x7F", -1},
      {"\xC2", -1},               // cut short
      {"\xE0\x9F\x80", -1},      // overlong three-byte form
      {"\xE0\xA0\x80", 3},
      {"\xE0\xA6\x95", 3},       // ক
      {"\xED\x9F\xBF", 3},
      {"\xED\xA0\x80", -1},      // a surrogate
      {"\xEF\xBF\xBF", 3},
      {"\xE1\x80\x7F", -2},      // bad third byte
      {"\xE1\x80", -2},          // cut short after two
      {"\xF0\x8F\xBF\xBF", -1},  // overlong four-byte form
      {"\xF0\x90\x80\x80", 4},
      {"\xF4\x8F\xBF\xBF", 4},   // U+10FFFF
      {"\xF4\x90\x80\x80", -1},  // past U+10FFFF
      {"\xF5\x80\x80\x80", -1},
      {"\xF1\x80\x80\xC0", -3},  // bad fourth byte
      {"\xF1\x80\x80", -3},      // cut short after three
      {"\xFF", -1},
  };
  for (const auto& [bytes, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(bytes)));
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    EXPECT_EQ(utf8_sequence(p, p + bytes.size()), want);
    EXPECT_EQ(is_valid_utf8(bytes), want == static_cast<int>(bytes.size()));
    // Eight ASCII bytes in front take the validator's word-at-a-time path first.
    EXPECT_EQ(is_valid_utf8("01234567" + std::string(bytes)), want == static_cast<int>(bytes.size()));
  }
}

TEST(Base64, encodesEveryTailLength) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(base64(bytes), want) << bytes;
}

// Header names, schemes and device names: ASCII letters fold, no other byte does (a
// UTF-8 letter's bytes are never folded, and neither is "@" into "`" nor "[" into "{").
TEST(AsciiCase, foldsAsciiLettersAndNothingElse) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"CHUNKED", "chunked", true},
      {"con", "CON", true},
      {"", "", true},
      {"content-type", "content-typ", false},
      {"@[\\]^", "`{|}~", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: other bytes, not folded
      {"\xC3\x89", "\xC3\x89", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(equals_nocase(c.a, c.b), c.equal);
    EXPECT_EQ(equals_nocase(c.b, c.a), c.equal);
  }
  EXPECT_TRUE(starts_with_nocase("HTTPS://example.org", "https://"));
  EXPECT_TRUE(starts_with_nocase("location: /x", "Location:"));
  EXPECT_FALSE(starts_with_nocase("http:", "http://"));
  EXPECT_FALSE(starts_with_nocase("\xC3\x89t\xC3\xA9", "\xC3\xA9"));
}

// One escaper for every page the program writes: the result can neither end an element's
// text nor a quoted attribute, whichever quote it uses, and UTF-8 passes unchanged.
TEST(HtmlEscape, writesTheFiveMarkupCharactersAsReferences) {
  EXPECT_EQ(html_escape(""), "");
  EXPECT_EQ(html_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&#39;f");
  EXPECT_EQ(html_escape("&amp;"), "&amp;amp;");  // never taken for a reference already made
  EXPECT_EQ(html_escape("বাংলা ১ / x=y;"), "বাংলা ১ / x=y;");
}

TEST(AtomicWrite, replacesWholeAndReportsOsText) {
  ::fixture::TempDir tmp;
  const fs::path& dir = tmp.path;
  ASSERT_TRUE(write_file_atomic(dir / "f", dir / "f.tmp", "one", true).ok());
  ASSERT_TRUE(write_file_atomic(dir / "f", dir / "f.tmp", "two", false).ok());
  EXPECT_EQ(*read_whole_file(dir / "f"), "two");
  EXPECT_FALSE(fs::exists(dir / "f.tmp"));
  auto bad = write_file_atomic(dir / "no" / "f", dir / "no" / "f.tmp", "x", true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "No such file or directory");
  EXPECT_FALSE(read_whole_file(dir).ok());  // a directory is not a file
  fs::remove_all(dir);
}

TEST(FairMutex, servesWaitersInArrivalOrder) {
  FairMutex m;
  std::vector<int> order;
  std::mutex order_m;
  m.lock();
  std::vector<std::thread> ts;
  for (int i = 0; i < 5; ++i) {
    ts.emplace_back([&, i] {
      std::lock_guard<FairMutex> g(m);
      std::lock_guard<std::mutex> o(order_m);
      order.push_back(i);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // arrive in index order
  }
  m.unlock();
  for (auto& t : ts) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(JsonDocument, boundsDepthAndKeepsOrder) {
  const std::string deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  const std::string ok_deep = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  struct Case { std::string text; bool ok; } cases[] = {
      {deep, false},
      {ok_deep, true},
      {"{\"a\":\"" + std::string(2000, '[') + "\"}", true},  // brackets in strings don't nest
      {"{\"a\":\"\\\"[[\"}", true},
      {" [1, 2] ", true},
      {"", false},
      {"[1] x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(parse_json_document(c.text).ok(), c.ok);
  }
  EXPECT_EQ(parse_json_document("{\"b\":1,\"a\":2}")->dump(), "{\"b\":1,\"a\":2}");
}

namespace {

// Writes `bytes` as the whole file, in place, as another program would.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

TEST(FileReader, readsWithinTheSizeTakenAtOpen) {
  ::fixture::TempDir tmp;
  const fs::path& dir = tmp.path;
  write_bytes(dir / "f", "0123456789");
  auto reader = FileReader::open(dir / "f");
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->size(), 10u);
  struct Case { std::uint64_t offset; std::size_t max; const char* bytes; } cases[] = {
      {0, 4, "0123"}, {8, 4, "89"}, {9, 100, "9"}, {10, 4, ""}, {11, 4, ""}, {3, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.max));
    char out[16];
    auto n = reader->read_at(c.offset, out, c.max);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(std::string(out, *n), c.bytes);
  }
  // Bytes written after the open are past its size: never given.
  std::ofstream(dir / "f", std::ios::binary | std::ios::app) << "abc";
  char out[16];
  auto n = reader->read_at(8, out, sizeof out);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(out, *n), "89");
}

// A new version renamed over the name is another file: the open reader keeps giving
// the old one whole. A file cut short in place fails instead of giving a short body.
TEST(FileReader, keepsItsVersionAndRefusesAFileCutShort) {
  ::fixture::TempDir tmp;
  const fs::path& dir = tmp.path;
  write_bytes(dir / "f", std::string(1000, 'a'));
  auto reader = FileReader::open(dir / "f");
  ASSERT_TRUE(reader);
  ASSERT_TRUE(write_file_atomic(dir / "f", dir / "f.tmp", std::string(600, 'b'), false));
  std::string got(1000, '\0');
  for (std::size_t at = 0; at < got.size();) {
    auto n = reader->read_at(at, got.data() + at, 300);
    ASSERT_TRUE(n && *n > 0);
    at += *n;
  }
  EXPECT_EQ(got, std::string(1000, 'a'));

  auto cut = FileReader::open(dir / "f");
  ASSERT_TRUE(cut);
  fs::resize_file(dir / "f", 100);
  char out[64];
  EXPECT_TRUE(cut->read_at(0, out, sizeof out));
  auto past = cut->read_at(200, out, sizeof out);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.kind(), ErrorKind::storage);

  for (const fs::path& bad : {dir / "missing", dir}) {
    SCOPED_TRACE(bad.string());
    auto r = FileReader::open(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.kind(), ErrorKind::storage);
  }
}

// Every reader of the file layer refuses what is not a regular file, at once: a named
// pipe without a writer and an endless device would otherwise hold it for ever.
TEST(RegularFilesOnly, aPipeADeviceAndAFolderAreRefusedWithoutWaiting) {
  ::fixture::TempDir tmp;
  const fs::path& dir = tmp.path;
#ifdef _WIN32
  // Named pipes live apart from files there; a device's reserved name is the device in
  // every folder.
  const char* const names[] = {"NUL", "folder"};
#else
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  const char* const names[] = {"pipe", "zero", "folder"};
#endif
  fs::create_directories(dir / "folder");
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const fs::path p = dir / name;
    EXPECT_FALSE(is_regular_file_at(p));
    auto reads = std::async(std::launch::async, [&] {
      std::vector<std::string> errors;
      auto whole = read_whole_file(p);
      errors.push_back(whole ? "read" : whole.error());
      auto reader = FileReader::open(p);
      errors.push_back(reader ? "opened" : reader.error());
      auto pieces = read_file_pieces(p, 0, [](std::string_view) {});
      errors.push_back(pieces ? "read" : pieces.error());
      return errors;
    });
    // A regression is failed, not waited for: the pipe gets a writer that leaves at once.
    bool waited = false;
    while (reads.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      waited = true;
#ifndef _WIN32
      if (const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
#endif
    }
    EXPECT_FALSE(waited);
    EXPECT_EQ(reads.get(), std::vector<std::string>(3, "not a regular file"));
  }
  write_bytes(dir / "file", "x");
  EXPECT_TRUE(is_regular_file_at(dir / "file"));
  EXPECT_EQ(*read_whole_file(dir / "file"), "x");
  fs::remove_all(dir);
}

// A file opened below a folder, walked one folder at a time: a link anywhere on the way,
// or as the file, is refused whatever it leads to; what is missing, or is not a regular
// file, is told apart from that, a pipe without waiting on it.
// A folder removed below its root goes with all it holds, but a link in it, in its place
// or on the way is removed (or stops the removal), never followed: what it leads to stays.
TEST(RemoveTreeBelow, removesTheFolderAndNothingALinkLeadsTo) {
  ::fixture::TempDir tmp, other;
  const fs::path& dir = tmp.path;
  for (const fs::path& folder : {other.path / "kept", dir / "book/k/lesson", dir / "book/j"})
    fs::create_directories(folder);
  write_bytes(other.path / "kept/doc.txt", "outside");
  write_bytes(dir / "book/k/lesson/intro.html", "x");
  write_bytes(dir / "book/k/top.css", "y");
  write_bytes(dir / "book/j/a.txt", "z");
  const auto outside_kept = [&] {
    auto kept = read_whole_file(other.path / "kept/doc.txt");
    return kept && *kept == "outside";
  };
  const std::error_code no_links = ::fixture::make_link(other.path / "kept", dir / "book/k/lesson/out");
  if (!no_links) {
    ASSERT_FALSE(::fixture::make_link(other.path / "kept", dir / "book/linked"));
    ASSERT_FALSE(::fixture::make_link(dir / "book", dir / "via"));
  }

  ml::remove_tree_below(dir, "book/k");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "book/k")));
  EXPECT_TRUE(fs::exists(dir / "book/j/a.txt"));
  EXPECT_TRUE(outside_kept());
  if (no_links) GTEST_SKIP() << "links cannot be made here: " << no_links.message();

  ml::remove_tree_below(dir, "book/linked");  // the link goes, not its folder
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "book/linked")));
  ml::remove_tree_below(dir, "via/j");  // a link on the way: nothing goes
  EXPECT_TRUE(fs::exists(dir / "book/j/a.txt"));
  EXPECT_TRUE(outside_kept());
}

TEST(OpenFileBelow, readsOnlyRegularFilesReachedWithoutALink) {
  ::fixture::TempDir tmp, other;
  const fs::path& dir = tmp.path;
  fs::create_directories(dir / "a/b");
  fs::create_directories(dir / "a/folder");
  write_bytes(dir / "a/b/c.txt", "below");
  write_bytes(other.path / "c.txt", "outside");
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((dir / "a/pipe").c_str(), 0644), 0);
#endif
  const std::error_code no_links = ::fixture::make_link(other.path, dir / "a/out");
  const bool links = !no_links;
  if (links) {
    ASSERT_FALSE(::fixture::make_link(other.path / "c.txt", dir / "a/b/link.txt"));
    ASSERT_FALSE(::fixture::make_link(other.path / "gone", dir / "a/b/dangling.txt"));
    ASSERT_FALSE(::fixture::make_link(dir / "a/b", dir / "a/inside"));
  }
  struct Case {
    const char* rel;
    std::optional<ErrorKind> kind;  // none: read
    bool needs_links = false;
    const char* followed = nullptr;  // what the path gives with its links followed
  } cases[] = {
      {"a/b/c.txt", std::nullopt},
      {"a/./b//c.txt", std::nullopt},
      {"a/b/missing.txt", ErrorKind::not_found},
      {"a/missing/c.txt", ErrorKind::not_found},
      {"a/folder", ErrorKind::not_found},
      {"a/b/", ErrorKind::not_found},
      {"a/b/c.txt/d", ErrorKind::storage},
      {"a/../a/b/c.txt", ErrorKind::bad_path},
      {"/a/b/c.txt", ErrorKind::bad_path},
#ifndef _WIN32
      {"a/pipe", ErrorKind::not_found},
#endif
      {"a/out/c.txt", ErrorKind::bad_path, true, "outside"},
      {"a/inside/c.txt", ErrorKind::bad_path, true, "below"},
      {"a/b/link.txt", ErrorKind::bad_path, true, "outside"},
      {"a/b/dangling.txt", ErrorKind::bad_path, true},
  };
  for (const Case& c : cases) {
    if (c.needs_links && !links) continue;
    SCOPED_TRACE(c.rel);
    auto opened = std::async(std::launch::async, [&] { return open_file_below(dir, c.rel); });
    // A regression is failed, not waited for: the pipe gets a writer that leaves at once.
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
#ifndef _WIN32
      if (const int fd = ::open((dir / "a/pipe").c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
#endif
      ADD_FAILURE() << "the open waited";
    }
    auto file = opened.get();
    if (!c.kind) {
      ASSERT_TRUE(file) << file.error();
      std::string got(file->size(), '\0');
      ASSERT_TRUE(file->read_at(0, got.data(), got.size()));
      EXPECT_EQ(got, "below");
    } else {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.kind(), *c.kind) << file.error();
    }
    if (c.followed) {
      auto followed = read_whole_file(dir / c.rel);
      EXPECT_EQ(followed ? *followed : followed.error(), c.followed) << "the link leads there";
    }
  }
  if (!links) GTEST_SKIP() << "links cannot be made here: " << no_links.message();
}

// A folder walked by descriptor: a link in a folder's place is refused, and a file is
// only ever created new and renamed in, so a link at its name is replaced, never followed.
TEST(Folder, entersOnlyFoldersAndNeverWritesThroughALink) {
  ::fixture::TempDir tmp, other;
  const fs::path& dir = tmp.path;
  const fs::path& outside = other.path;
  write_bytes(outside / "kept", "outside");
  std::error_code no_links;
  fs::create_symlink(outside, dir / "to-folder", no_links);
  if (no_links) GTEST_SKIP() << "links cannot be made here: " << no_links.message();
  fs::create_symlink(outside / "kept", dir / "to-file");
  fs::create_symlink(outside / "kept", dir / "to-file-2");
  write_bytes(dir / "plain", "x");

  auto top = Folder::open(dir, false);
  ASSERT_TRUE(top) << top.error();
  auto made = top->enter("made", true);
  ASSERT_TRUE(made && *made);
  EXPECT_TRUE(fs::is_directory(dir / "made"));
  auto missing = top->enter("missing", false);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(fs::exists(dir / "missing"));
  for (const char* name : {"to-folder", "to-file"}) {
    SCOPED_TRACE(name);
    auto link = top->enter(name, true);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.kind(), ErrorKind::bad_path);
    EXPECT_TRUE(top->is_link(name));
  }
  auto not_folder = top->enter("plain", true);
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.kind(), ErrorKind::storage);
  EXPECT_EQ(not_folder.error(), "Not a directory");

  // Below a folder entered: a file written under a link's name, and one renamed over one.
  ASSERT_TRUE(top->write_file("to-file", "to-file-2", "new", true));
  auto temp = top->create_temp("to-file-2");
  ASSERT_TRUE(temp) << temp.error();
  ASSERT_TRUE(temp->append("second"));
  ASSERT_TRUE(temp->commit("second"));
  EXPECT_EQ(*read_whole_file(dir / "to-file"), "new");
  EXPECT_EQ(*read_whole_file(dir / "second"), "second");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "to-file-2")));
  EXPECT_FALSE(fs::is_symlink(dir / "to-file"));
  EXPECT_EQ(*read_whole_file(outside / "kept"), "outside");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);

  // One abandoned is removed from its own folder, whatever the working directory is.
  auto dropped = (*made)->create_temp("dropped");
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(fs::exists(dir / "made/dropped"));
  dropped->abandon();
  EXPECT_FALSE(fs::exists(dir / "made/dropped"));
  fs::remove_all(dir);
  fs::remove_all(outside);
}

// Names are UTF-8 on every system; a file replaced through a folder is a new file, so a
// reader holding the old one keeps reading it whole, and the replace does not wait for it.
TEST(Folder, writesUtf8NamesAndReplacesAFileHeldOpen) {
  ::fixture::TempDir tmp;
  const fs::path& dir = tmp.path;
  auto top = Folder::open(dir, false);
  ASSERT_TRUE(top) << top.error();
  const std::string bengali = "\xE0\xA6\xAC\xE0\xA6\x87";  // "বই"
  auto made = top->enter(bengali, true);
  ASSERT_TRUE(made && *made) << (made ? "" : made.error());
  EXPECT_TRUE(fs::is_directory(dir / fs::path(u8"\u09AC\u0987")));
  ASSERT_TRUE((*made)->write_file(bengali + ".txt", "t.tmp", "one", true));
  const fs::path file = dir / fs::path(u8"\u09AC\u0987") / fs::path(u8"\u09AC\u0987.txt");
  auto reader = FileReader::open(file);
  ASSERT_TRUE(reader) << reader.error();
  ASSERT_TRUE((*made)->write_file(bengali + ".txt", "t.tmp", "second", false));
  char out[8];
  auto n = reader->read_at(0, out, sizeof out);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(std::string(out, *n), "one");
  EXPECT_EQ(*read_whole_file(file), "second");
  EXPECT_FALSE(fs::exists(dir / fs::path(u8"\u09AC\u0987") / "t.tmp"));

  // The same replace by path, and one whose temporary name is a folder.
  ASSERT_TRUE(write_file_atomic(file, dir / "t.tmp", "third", true));
  EXPECT_EQ(*read_whole_file(file), "third");
  fs::create_directory(dir / "t.tmp");
  auto refused = write_file_atomic(file, dir / "t.tmp", "x", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), os_error_text(EISDIR));

  auto removed = top->remove(bengali);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), os_error_text(EISDIR));
  EXPECT_TRUE(top->remove("never-there"));
  auto missing = top->enter("missing", false);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto not_folder = (*made)->enter(bengali + ".txt", true);
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error(), "Not a directory");
  auto dropped = (*made)->create_temp("dropped");
  ASSERT_TRUE(dropped) << dropped.error();
  ASSERT_TRUE(dropped->append("x"));
  dropped->abandon();
  EXPECT_FALSE(fs::exists(dir / fs::path(u8"\u09AC\u0987") / "dropped"));
}

// Whatever stands at a temporary file's name (a link to a file, a dangling link, a named
// pipe) is replaced by a new file: nothing is written through it and nothing waits on it.
TEST(AtomicWrite, aLinkOrAPipeAtTheTemporaryNameIsReplacedNeverFollowed) {
  ::fixture::TempDir tmp, other;
  const fs::path& dir = tmp.path;
  const fs::path& outside = other.path;
  write_bytes(outside / "kept", "outside");
  std::error_code no_links;
  fs::create_symlink(outside / "kept", dir / "probe", no_links);
  if (no_links) GTEST_SKIP() << "links cannot be made here: " << no_links.message();
  fs::remove(dir / "probe");
  enum Kind { LinkToFile, Dangling, Pipe };
  std::vector<Kind> kinds = {LinkToFile, Dangling};
#ifndef _WIN32
  kinds.push_back(Pipe);
#endif
  for (const Kind kind : kinds) {
    for (const bool through_temp_file : {false, true}) {
      SCOPED_TRACE(std::to_string(kind) + (through_temp_file ? " TempFile" : " write_file_atomic"));
      const fs::path at = dir / "f.tmp";
      if (kind == LinkToFile) fs::create_symlink(outside / "kept", at);
      if (kind == Dangling) fs::create_symlink(outside / "made", at);
#ifndef _WIN32
      if (kind == Pipe) {
        ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
      }
#endif
      auto write = std::async(std::launch::async, [&]() -> Status {
        if (!through_temp_file) return write_file_atomic(dir / "f", at, "new", true);
        auto file = TempFile::create(at);
        if (!file) return file.failure();
        if (auto st = file->append("new"); !st) return st;
        return file->commit(dir / "f");
      });
      bool waited = false;
      while (write.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        waited = true;  // a regression is failed, not waited for: the pipe gets a reader
#ifndef _WIN32
        if (const int fd = ::open(at.c_str(), O_RDONLY | O_NONBLOCK); fd >= 0) ::close(fd);
#endif
      }
      EXPECT_FALSE(waited);
      const Status st = write.get();
      EXPECT_TRUE(st) << st.error();
      EXPECT_EQ(*read_whole_file(dir / "f"), "new");
      EXPECT_FALSE(fs::is_symlink(dir / "f"));
      EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
      EXPECT_EQ(*read_whole_file(outside / "kept"), "outside");
      EXPECT_FALSE(fs::exists(outside / "made"));
      fs::remove(at);
    }
  }
}

// A file taken up again through its folder: only a regular file is, never through a
// link or waiting on a pipe; its bytes are read first, and what is appended follows them.
// A bounded read refuses a larger file before reading it.
TEST(Folder, resumesAndReadsOnlyRegularFilesAndNoMoreThanTheirLimit) {
  ::fixture::TempDir tmp;
  const fs::path& dir = tmp.path;
  write_bytes(dir / "part", "held");
  write_bytes(dir / "outside", "outside");
  std::error_code no_links;
  fs::create_symlink(dir / "outside", dir / "link", no_links);
  fs::create_directories(dir / "folder");
  std::vector<std::string> refused = {"folder", "missing"};
  if (!no_links) refused.push_back("link");
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  refused.push_back("pipe");
#endif
  auto top = Folder::open(dir, false);
  ASSERT_TRUE(top) << top.error();
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    auto checks = std::async(std::launch::async, [&] {
      auto resumed = top->resume_temp(name, 100, [](std::string_view) {});
      auto read = top->read_file(name, 100);
      return !resumed && !read && !top->file_size(name);
    });
    ASSERT_EQ(checks.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(checks.get());
  }
  EXPECT_EQ(*read_whole_file(dir / "outside"), "outside");

  EXPECT_EQ(top->file_size("part"), 4u);
  EXPECT_EQ(*top->read_file("part", 4), "held");
  auto big = top->read_file("part", 3);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.kind(), ErrorKind::storage);
  EXPECT_FALSE(top->resume_temp("part", 3, [](std::string_view) {}));
  std::string seen;
  auto resumed = top->resume_temp("part", 4, [&](std::string_view piece) { seen += piece; });
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(seen, "held");
  ASSERT_TRUE(resumed->append(", more"));
  resumed->keep();
  EXPECT_EQ(*read_whole_file(dir / "part"), "held, more");

  // Moved to another folder, never a link; a folder removed only when empty.
  auto below = top->enter("folder", false);
  ASSERT_TRUE(below && *below);
  ASSERT_TRUE(top->move_to("part", **below, "moved"));
  EXPECT_EQ(*read_whole_file(dir / "folder/moved"), "held, more");
  if (!no_links) {
    auto link = top->move_to("link", **below, "moved-link");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error(), "link: not a regular file");
  }
  EXPECT_FALSE(top->remove_folder("folder"));
  ASSERT_TRUE((*below)->remove("moved"));
  below = Result<std::optional<Folder>>(std::optional<Folder>());  // closed: gone at once everywhere
  EXPECT_TRUE(top->remove_folder("folder"));
  EXPECT_FALSE(fs::exists(dir / "folder"));
  EXPECT_TRUE(top->remove_folder("folder"));  // missing: no failure
}

// The owner lock: one holder at a time, in this process as in another, and free again
// once its holder is gone; the lock file's content is never touched.
TEST(FileLock, oneHolderAtATime) {
  ::fixture::TempDir tmp;
  const fs::path lock = tmp.path / "lock";
  write_bytes(lock, "kept");
  auto first = try_lock_file(lock);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE((*first)->held());
  auto second = try_lock_file(lock);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->has_value());
  first->reset();
  auto third = try_lock_file(lock);
  ASSERT_TRUE(third && third->has_value());
  EXPECT_EQ(*read_whole_file(lock), "kept");
}
