/*
 * Runs the media listener over a temporary site directory and checks its answers through a real
 * HTTP client. The fixture writes one patterned audio file, starts the server, then splits the
 * base address it reports into the client's host and the token prefix that each request path
 * needs. One test compares bodies and range headers with the bytes kept in memory; the other
 * checks that requests without the right token, for a missing file or climbing out of the site get
 * an error with no range applied.
 */
#include "shell/web/media_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>

#include "fixture/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The media listener over a site directory with one file longer than a few pieces.
class MediaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path / "site/book/k/audio");
    // The i / 4096 term shifts the pattern every 4096 bytes (byte 0 is 0, byte 4096 is 1), so a
    // piece sent from the wrong offset does not compare equal.
    for (std::size_t i = 0; i < 3 * ml::kBodyPiece + 1001; ++i)
      bytes_ += static_cast<char>((i * 31 + i / 4096) & 0xff);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // server starts.
    std::ofstream(dir_.path / "site/book/k/audio/a.wav", std::ios::binary) << bytes_;
    auto server = ml::start_media_server({dir_.path / "site", "http://127.0.0.1:1"}, "mirolanta://localhost");
    ASSERT_TRUE(server) << server.error();
    server_ = *server;
    const std::string& base = ml::media_base(*server_);
    const auto host_end = base.find('/', 7);
    client_.emplace(base.substr(0, host_end));
    prefix_ = base.substr(host_end);
  }
  void TearDown() override {
    // Runs even when an assertion in SetUp failed, and server_ is then still null.
    if (server_) ml::stop_media_server(*server_);
  }

  // Declared first, so destroyed last, after the server and client.
  fixture::TempDir dir_;
  std::string bytes_;
  std::shared_ptr<ml::MediaServer> server_;
  std::optional<httplib::Client> client_;
  std::string prefix_;  // "/<token>"
};

TEST_F(MediaServerTest, AnswersTheWholeFileOrTheRangeAsked) {
  const std::size_t n = bytes_.size();
  struct Case {
    std::string range;  // "" for none
    int status;
    std::size_t from, length;
  };
  // Range ends are inclusive, hence the + 1; "-300" means the last 300 bytes. "bytes=0-" covers
  // the whole file yet still expects 206.
  const Case cases[] = {
      {"", 200, 0, n},
      {"bytes=0-", 206, 0, n},
      {"bytes=1000-" + std::to_string(2 * ml::kBodyPiece + 5), 206, 1000, 2 * ml::kBodyPiece + 5 - 1000 + 1},
      {"bytes=" + std::to_string(n - 10) + "-", 206, n - 10, 10},
      {"bytes=-300", 206, n - 300, 300},
  };
  for (const auto& c : cases) {
    httplib::Headers headers;
    if (!c.range.empty()) headers.emplace("Range", c.range);
    auto res = client_->Get(prefix_ + "/book/k/audio/a.wav", headers);
    ASSERT_TRUE(res) << c.range;
    EXPECT_EQ(res->status, c.status) << c.range;
    EXPECT_EQ(res->body, bytes_.substr(c.from, c.length)) << c.range;
    EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes") << c.range;
    if (c.status == 206) {
      EXPECT_EQ(res->get_header_value("Content-Range"),
                "bytes " + std::to_string(c.from) + "-" + std::to_string(c.from + c.length - 1) + "/" +
                    std::to_string(n))
          << c.range;
    }
  }
}

TEST_F(MediaServerTest, AnswersOnlyUnderItsTokenAndAsTheRouterDoes) {
  // Without the token, or with another one of the same length, nothing is served.
  std::string other = prefix_;
  // Index 0 is the slash, so this changes the token's first character and keeps the length.
  other[1] = other[1] == 'a' ? 'b' : 'a';
  for (const std::string& path : {std::string("/book/k/audio/a.wav"), other + "/book/k/audio/a.wav"}) {
    auto res = client_->Get(path, {{"Range", "bytes=0-9"}});
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_TRUE(res->body.empty()) << path;
  }
  // A missing file gets the router's own answer, whole; a path that leaves the site
  // reaches nothing outside it.
  std::ofstream(dir_.path / "state.json") << "private";
  // Three steps up from site/book/k reach the directory holding state.json, so a successful escape
  // would return its text.
  for (const char* path : {"/book/k/audio/missing.wav", "/book/k/../../../state.json",
                           "/book/k/%2e%2e/%2e%2e/%2e%2e/state.json"}) {
    auto res = client_->Get(prefix_ + path, {{"Range", "bytes=0-3"}});
    ASSERT_TRUE(res) << path;
    EXPECT_TRUE(res->status == 404 || res->status == 400) << path << " " << res->status;
    EXPECT_EQ(res->body.find("private"), std::string::npos) << path;
    EXPECT_TRUE(res->get_header_value("Content-Range").empty()) << path;
  }
}

}  // namespace
