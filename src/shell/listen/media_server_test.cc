#include "shell/listen/media_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "fixture/temp_dir.h"
#include "fixture/test_client.h"

namespace fs = std::filesystem;

namespace {

// The media listener over a site directory with one file longer than a few pieces.
class MediaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path / "site/book/k/audio");
    for (std::size_t i = 0; i < 3 * ml::kBodyPiece + 1001; ++i)
      bytes_ += static_cast<char>((i * 31 + i / 4096) & 0xff);
    std::ofstream(dir_.path / "site/book/k/audio/a.wav", std::ios::binary) << bytes_;
    auto server = ml::start_media_server({dir_.path / "site", "http://127.0.0.1:1"}, "mirolanta://localhost");
    ASSERT_TRUE(server) << server.error();
    server_ = *server;
    const std::string& base = ml::media_base(*server_);
    const auto host_end = base.find('/', 7);
    port_ = std::stoi(base.substr(base.rfind(':', host_end) + 1));
    prefix_ = base.substr(host_end);
  }
  void TearDown() override {
    if (server_) ml::stop_media_server(*server_);
  }

  fixture::TempDir dir_;
  std::string bytes_;
  std::shared_ptr<ml::MediaServer> server_;
  int port_ = 0;
  std::string prefix_;  // "/<token>"

  ml::Result<fixture::TestResponse> get(const std::string& target, fixture::HeaderList headers = {},
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return fixture::send_request(port_, {.target = target, .headers = std::move(headers), .timeout = timeout});
  }
};

TEST_F(MediaServerTest, AnswersTheWholeFileOrTheRangeAsked) {
  const std::size_t n = bytes_.size();
  struct Case {
    std::string range;  // "" for none
    int status;
    std::size_t from, length;
  };
  std::string hundred_copies = "bytes=0-9";
  for (int i = 1; i < 100; ++i) hundred_copies += ",0-9";
  const Case cases[] = {
      {"", 200, 0, n},
      {"bytes=0-", 206, 0, n},
      {"bytes=1000-" + std::to_string(2 * ml::kBodyPiece + 5), 206, 1000, 2 * ml::kBodyPiece + 5 - 1000 + 1},
      {"bytes=" + std::to_string(n - 10) + "-", 206, n - 10, 10},
      {"bytes=-300", 206, n - 300, 300},
      // What reaches past the end is cut at the end; a suffix longer than the file is all of it.
      {"bytes=10-" + std::to_string(n + 1000), 206, 10, n - 10},
      {"bytes=-" + std::to_string(n + 1000), 206, 0, n},
      {"bytes=0-99999999999999999999", 206, 0, n},
      // Several ranges get one answer: the range covering them all, never more than the file.
      {"bytes=0-9,20-29", 206, 0, 30},
      {"bytes=20-29, 5-14", 206, 5, 25},
      {hundred_copies, 206, 0, 10},
      {"bytes=" + std::to_string(n) + "-,100-199", 206, 100, 100},
      {"bytes=-0,7-7", 206, 7, 1},
      // A unit other than bytes is not a range.
      {"items=0-9", 200, 0, n},
  };
  for (const auto& c : cases) {
    fixture::HeaderList headers;
    if (!c.range.empty()) headers.emplace_back("Range", c.range);
    auto res = get(prefix_ + "/book/k/audio/a.wav", headers);
    ASSERT_TRUE(res) << c.range << " " << res.error();
    EXPECT_EQ(res->status, c.status) << c.range;
    EXPECT_EQ(res->body, bytes_.substr(c.from, c.length)) << c.range;
    EXPECT_EQ(fixture::header_value(*res, "Accept-Ranges"), "bytes") << c.range;
    EXPECT_EQ(fixture::header_value(*res, "Content-Length"), std::to_string(c.length)) << c.range;
    if (c.status == 206) {
      EXPECT_EQ(fixture::header_value(*res, "Content-Range"),
                "bytes " + std::to_string(c.from) + "-" + std::to_string(c.from + c.length - 1) + "/" +
                    std::to_string(n))
          << c.range;
    }
  }
}

// A range the file cannot give is refused with its size named, never answered with a
// short body under 206.
TEST_F(MediaServerTest, RefusesRangesItCannotServe) {
  const std::string n = std::to_string(bytes_.size());
  const std::string past = std::to_string(bytes_.size() + 5);
  const std::string ranges[] = {"bytes=" + n + "-", "bytes=" + past + "-" + past + "0", "bytes=10-5",
                                "bytes=-0", "bytes=abc", "bytes=", "bytes=5", "bytes=0-1,9-2"};
  for (const std::string& range : ranges) {
    SCOPED_TRACE(range);
    auto res = get(prefix_ + "/book/k/audio/a.wav", {{"Range", range}});
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 416);
    EXPECT_EQ(fixture::header_value(*res, "Content-Range"), "bytes */" + n);
    EXPECT_EQ(res->body, "");
  }
}

// A body is refused on its announcement and never read: the answer comes while it is
// still unsent. Idle connections hold up no one. The bounds are generous for a loaded
// machine: a listener that waited for the body would answer only after its 5 s read
// timeout, and the old pool of 8 threads took about a minute behind 100 idle connections.
TEST_F(MediaServerTest, BodiesAreRefusedUnreadAndIdleConnectionsHoldUpNoOne) {
  const int port = std::stoi(ml::media_base(*server_).substr(17));
  for (const std::string method : {"POST", "PUT", "DELETE", "GET"}) {
    SCOPED_TRACE(method);
    fixture::RawConnection socket(port);
    ASSERT_TRUE(socket.open());
    ASSERT_TRUE(socket.send(method + " " + prefix_ + "/book/k/audio/a.wav HTTP/1.1\r\nContent-Length: 536870912\r\n\r\n"));
    EXPECT_EQ(fixture::status_of(socket.answer(std::chrono::seconds(4))), method == "GET" ? 400 : 404);
    EXPECT_TRUE(socket.closed_within(std::chrono::seconds(4)));
  }

  std::vector<fixture::RawConnection> idle;
  for (int i = 0; i < 100; ++i) {
    idle.emplace_back(port);
    ASSERT_TRUE(idle.back().open());
    if (i % 2) {
      ASSERT_TRUE(idle.back().send("GET " + prefix_ + "/book/k/audio/a.wav HTTP/1.1\r\n"));
    }
  }
  const auto start = std::chrono::steady_clock::now();
  auto res = get(prefix_ + "/book/k/audio/a.wav", {{"Range", "bytes=0-9"}}, std::chrono::seconds(4));
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 206);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(MediaServerTest, AnswersOnlyUnderItsTokenAndAsTheRouterDoes) {
  // Without the token, or with another one of the same length, nothing is served.
  std::string other = prefix_;
  other[1] = other[1] == 'a' ? 'b' : 'a';
  for (const std::string& path : {std::string("/book/k/audio/a.wav"), other + "/book/k/audio/a.wav"}) {
    auto res = get(path, {{"Range", "bytes=0-9"}});
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_TRUE(res->body.empty()) << path;
  }
  // A missing file gets the router's own answer, whole; a path that leaves the site
  // reaches nothing outside it.
  std::ofstream(dir_.path / "state.json") << "private";
  for (const char* path : {"/book/k/audio/missing.wav", "/book/k/../../../state.json",
                           "/book/k/%2e%2e/%2e%2e/%2e%2e/state.json"}) {
    auto res = get(prefix_ + path, {{"Range", "bytes=0-3"}});
    ASSERT_TRUE(res) << path;
    EXPECT_TRUE(res->status == 404 || res->status == 400) << path << " " << res->status;
    EXPECT_EQ(res->body.find("private"), std::string::npos) << path;
    EXPECT_FALSE(fixture::has_header(*res, "Content-Range")) << path;
  }
}

}  // namespace
