// The class server as a phone on the school network meets it, through its own listener,
// over a site that someone else could write into: only the files the library records
// are served, none through a link, to no other web page, a media file by byte ranges;
// and a flood of made-up source addresses keeps its record of phones bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "app/app_state.h"
#include "app/class_server.h"
#include "core/hash.h"
#include "fixture/platform.h"
#include "fixture/temp_dir.h"
#include "fixture/test_client.h"
#include "library/library.h"
#include "shell/class/class_listener.h"

namespace ml {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHidden = "hidden bytes";
const std::string kAudio = "0123456789abcdefghij";

FileEntry entry(const std::string& path, const std::string& bytes) {
  return {path, bytes.size(), content_hash(bytes)};
}

// A library of one book with chapters "k1" and "k2", the class server on over it at
// 127.0.0.1. On disk, beside what the library records: files no record names, a link in
// a lesson folder to a folder outside, the chapter folder "k2" a link to another, a
// recorded file that is a link itself.
class ClassServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.path / "data";
    site_ = data_ / "site";
    outside_ = tmp_.path / "outside";
    fs::create_directories(outside_ / "lesson");
    fixture::write_file(outside_ / "secret.txt", kHidden);
    fixture::write_file(outside_ / "lesson/intro.html", kHidden);

    Local local;
    LocalBook book;
    book.id = "class-9__b";
    book.title = "বই";
    book.class_n = 9;
    book.class_label = "নবম শ্রেণি";
    book.downloaded_at = "2026-01-01T00:00:00Z";
    const std::string intro = "<body>intro</body>";
    put("book/k1/lesson/intro.html", intro);
    put("book/k1/media/a.mp3", kAudio);
    put("shared/base.css", "b{}");
    put("_ext/cdn.jsdelivr.net/npm/a.js", "recorded();");
    put("book/k1/lesson/planted.html", kHidden);
    put("book/k1/media/planted.mp3", kHidden);
    put("_ext/cdn.jsdelivr.net/npm/planted.js", kHidden);
    put("_ext/fonts.gstatic.com/s/planted.woff2", kHidden);
    book.chapters["k1"] = {1, "প্রথম", "এক", "h1", std::nullopt, 0,
                           {entry("book/k1/lesson/intro.html", intro), entry("book/k1/media/a.mp3", kAudio),
                            entry("book/k1/lesson/x/secret.txt", kHidden),
                            entry("book/k1/media/link.mp3", kHidden)}};
    book.chapters["k2"] = {2, "দ্বিতীয়", "দুই", "h2", std::nullopt, 0,
                           {entry("book/k2/lesson/intro.html", kHidden)}};
    local.books[book.id] = book;
    local.shared_files = {entry("shared/base.css", "b{}")};
    local.ext["https://cdn.jsdelivr.net/npm/a.js"] = {11, content_hash("recorded();")};
    ASSERT_TRUE(save_library(data_, local).ok());

    std::error_code no_links;
    fs::create_directory_symlink(outside_, site_ / "book/k1/lesson/x", no_links);
    links_ = !no_links;
    if (links_) {
      fs::create_directory_symlink(outside_, site_ / "book/k2");
      fs::create_symlink(outside_ / "secret.txt", site_ / "book/k1/media/link.mp3");
    }

    app_.data_dir = data_;
    app_.site_dir = site_;
    app_.library = std::make_shared<const Local>(std::move(local));
    ::setenv(kClassAddressEnv, "127.0.0.1", 1);
    install_class_listener(app_);
    auto on = start_class(app_, false, 0);
    ASSERT_TRUE(on) << on.error();
    port_ = (*on)["port"].get<int>();
  }
  void TearDown() override {
    close_class(app_);
    ::unsetenv(kClassAddressEnv);
  }

  void put(const std::string& rel, const std::string& bytes) {
    fs::create_directories((site_ / rel).parent_path());
    fixture::write_file(site_ / rel, bytes);
  }

  fixture::TestResponse get(const std::string& target, fixture::HeaderList headers = {}) {
    auto r = fixture::send_request(port_, {.target = target, .headers = std::move(headers)});
    EXPECT_TRUE(r) << target << ": " << r.error();
    return r ? *r : fixture::TestResponse{};
  }

  fixture::TempDir tmp_;
  fs::path data_, site_, outside_;
  bool links_ = false;
  AppState app_;
  int port_ = 0;
};

TEST_F(ClassServerTest, servesOnlyRecordedFilesAndNoneThroughALink) {
  struct Row {
    const char* target;
    int status;
    const char* body;  // nullptr: not checked
  } rows[] = {
      {"/book/k1/lesson/intro", 200, nullptr},
      {"/book/k1/media/a.mp3", 200, "0123456789abcdefghij"},
      {"/shared/base.css", 200, "b{}"},
      {"/_ext/cdn.jsdelivr.net/npm/a.js", 200, "recorded();"},
      {"/npm/a.js", 200, "recorded();"},
      // On disk, but recorded nowhere.
      {"/book/k1/lesson/planted", 404, nullptr},
      {"/book/k1/media/planted.mp3", 404, nullptr},
      {"/_ext/cdn.jsdelivr.net/npm/planted.js", 404, nullptr},
      {"/npm/planted.js", 404, nullptr},
      {"/_ext/fonts.gstatic.com/s/planted.woff2", 404, nullptr},
      // Recorded, but reached through a link: in a lesson folder, as the chapter
      // folder, as the file.
      {"/book/k1/lesson/x/secret.txt", 404, nullptr},
      {"/book/k2/lesson/intro", 404, nullptr},
      {"/book/k1/media/link.mp3", 404, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    const fixture::TestResponse r = get(row.target);
    EXPECT_EQ(r.status, row.status);
    if (row.body) EXPECT_EQ(r.body, row.body);
    EXPECT_EQ(r.body.find(kHidden), std::string::npos);
  }
  EXPECT_NE(get("/book/k1/lesson/intro").body.find("<body>intro"), std::string::npos);
  if (!links_) GTEST_SKIP() << "links cannot be made here; the files no record names were checked";
}

// A link in a lesson folder to the root of the file system, with a file below it
// recorded (a library record is as open to others as the site is).
TEST_F(ClassServerTest, aLinkToTheRootServesNothingOfIt) {
  if (fixture::kWindows || !fs::exists("/etc/hosts")) GTEST_SKIP() << "no /etc/hosts here";
  std::error_code no_links;
  fs::create_directory_symlink("/", site_ / "book/k1/lesson/root", no_links);
  if (no_links) GTEST_SKIP() << "links cannot be made here: " << no_links.message();
  {
    // As a job that recorded the file would leave the library: saved, then published.
    std::lock_guard<FairMutex> hold(app_.library_lock);
    Local local = *app_.library;
    local.books["class-9__b"].chapters["k1"].files.push_back({"book/k1/lesson/root/etc/hosts", 1, "h"});
    ASSERT_TRUE(save_and_publish(library_context(app_), std::move(local)).ok());
  }
  EXPECT_EQ(get("/book/k1/lesson/root/etc/hosts").status, 404);
}

// The phones are offered the library the page reads, from the moment a change is saved:
// a removal through the app takes the book off at once.
TEST_F(ClassServerTest, aRemovedBookLeavesThePhonesAtOnce) {
  const std::string book = "/_class/book/class-9__b";
  ASSERT_EQ(get(book).status, 200);
  ASSERT_NE(get("/").body.find(book), std::string::npos);
  ASSERT_TRUE(remove_book(app_, "class-9__b").ok());
  EXPECT_EQ(get(book).status, 404);
  EXPECT_EQ(get("/").body.find(book), std::string::npos);
}

// Phones play and seek by byte ranges, as from the window's media address.
TEST_F(ClassServerTest, answersByteRanges) {
  struct Row {
    const char* range;  // nullptr: none
    int status;
    const char* content_range;  // "": none
    std::string body;
  } rows[] = {
      {nullptr, 200, "", kAudio},
      {"bytes=2-5", 206, "bytes 2-5/20", "2345"},
      {"bytes=15-", 206, "bytes 15-19/20", "fghij"},
      {"bytes=-3", 206, "bytes 17-19/20", "hij"},
      {"bytes=0-1,4-5", 206, "bytes 0-5/20", "012345"},
      {"bytes=20-", 416, "bytes */20", ""},
      {"bytes=5-2", 416, "bytes */20", ""},
      {"items=0-1", 200, "", kAudio},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.range ? row.range : "no range");
    fixture::HeaderList headers;
    if (row.range) headers.emplace_back("Range", row.range);
    const fixture::TestResponse r = get("/book/k1/media/a.mp3", headers);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(fixture::header_value(r, "Accept-Ranges"), "bytes");
    EXPECT_EQ(fixture::header_value(r, "Content-Range"), row.content_range);
    EXPECT_EQ(r.body, row.body);
  }
  // Pages are whole, as before.
  const fixture::TestResponse page = get("/book/k1/lesson/intro", {{"Range", "bytes=0-1"}});
  EXPECT_EQ(page.status, 200);
  EXPECT_FALSE(fixture::has_header(page, "Content-Range"));
}

// No web page of any origin may read the phone pages or the lessons through a
// student's browser.
TEST_F(ClassServerTest, noOriginMayReadAcross) {
  for (const char* origin : {"https://evil.example", "null", "http://127.0.0.1", "mirolanta://localhost"}) {
    for (const char* target : {"/", "/_class/book/class-9__b", "/book/k1/lesson/intro", "/book/k1/media/a.mp3",
                               "/_ext/cdn.jsdelivr.net/npm/a.js", "/nothing"}) {
      SCOPED_TRACE(std::string(origin) + " " + target);
      const fixture::TestResponse r = get(target, {{"Origin", origin}});
      EXPECT_NE(r.status, 0);
      EXPECT_FALSE(fixture::has_header(r, "Access-Control-Allow-Origin"));
    }
  }
}

// Each new source address is one line and one phone, up to the bound; past it the
// oldest make room and one last line says that the lines stop.
TEST_F(ClassServerTest, aFloodOfSourceAddressesStaysBounded) {
  ::testing::internal::CaptureStderr();
  const std::size_t flood = kMaxPhones + 500;
  for (std::size_t i = 0; i < flood; ++i) {
    const std::string address = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                                std::to_string(i % 256);
    (void)answer_class_request(app_, "GET", "/", address);
  }
  (void)answer_class_request(app_, "GET", "/", "10.0.0.0");  // an early one, evicted and back
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), static_cast<long>(kMaxPhones + 1));
  EXPECT_NE(lines.find("class: first visit from 10.0.0.0 at "), std::string::npos);
  EXPECT_NE(lines.find("class: more than " + std::to_string(kMaxPhones) + " phones;"), std::string::npos);
  EXPECT_EQ(class_status(app_)["phones"].get<std::size_t>(), kMaxPhones);
  {
    std::lock_guard<std::mutex> hold(app_.classroom.mutex);
    EXPECT_EQ(app_.classroom.phones.size(), kMaxPhones);
    EXPECT_EQ(app_.classroom.phones.count("10.0.0.0"), 1u) << "the latest phone is kept";
    EXPECT_EQ(app_.classroom.phones.count("10.0.0.1"), 0u) << "the oldest made room";
  }
  // Turned on again, the count starts over.
  close_class(app_);
  ASSERT_TRUE(start_class(app_, false, 0));
  ::testing::internal::CaptureStderr();
  (void)answer_class_request(app_, "GET", "/", "10.0.0.1");
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("class: first visit from 10.0.0.1 at ", 0), 0u);
}

}  // namespace
}  // namespace ml
