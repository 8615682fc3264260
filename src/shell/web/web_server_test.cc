#include "shell/web/web_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "app/app.h"
#include "core/files.h"
#include "library/library.h"
#include "serve/serve.h"
#include "shell/listen/loopback.h"
#include "fixture/tcp_table.h"
#include "fixture/temp_dir.h"
#include "fixture/test_client.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A library holding one installed book, "fake", with no chapters.
ml::Local one_book() {
  ml::Local local;
  ml::LocalBook book;
  book.id = "fake";
  book.title = "বই";
  book.class_n = 1;
  book.class_label = "প্রথম শ্রেণি";
  book.downloaded_at = "2026-01-01T00:00:00Z";
  local.books["fake"] = book;
  return local;
}

ml::Result<fixture::TestResponse> get(int port, const std::string& target, fixture::HeaderList headers = {}) {
  return fixture::send_request(port, {.target = target, .headers = std::move(headers)});
}

// A POST of `body` as `type`, as a page sends one.
ml::Result<fixture::TestResponse> post(int port, const std::string& target, fixture::HeaderList headers,
                                       std::string body, const std::string& type) {
  headers.emplace_back("Content-Type", type);
  return fixture::send_request(
      port, {.method = "POST", .target = target, .headers = std::move(headers), .body = std::move(body)});
}

// Browser mode on free ports over a temporary data directory with one installed book.
class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::ofstream out(dir_ / "state.json", std::ios::binary);
      out << ml::serialize_library(one_book());
    }
    state_before_ = read_file(dir_ / "state.json");

    auto server = ml::bind_web({});
    ASSERT_TRUE(server) << server.error();
    server_ = *server;
    ml::SetupOptions options;
    options.data_dir = dir_;
    options.pages_origin = addr().app_origin;
    options.content_base = addr().content_origin;
    auto app = ml::setup(options);
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    app_->emit = [s = server_](std::string_view event, const ml::Json& payload) {
      ml::publish_event(*s, event, payload);
    };
    ml::start_web(*server_, *app_);
  }

  void TearDown() override {
    if (server_) ml::stop_web(*server_);
  }

  const ml::WebAddresses& addr() const { return ml::web_addresses(*server_); }
  int app_port() const { return addr().app_port; }
  fixture::HeaderList own_headers() const {
    return {{"x-mirolanta-token", addr().token}, {"Origin", addr().app_origin}};
  }

  fixture::TempDir temp_{fs::temp_directory_path(), "ml-web-"};
  fs::path dir_ = temp_.path;
  std::string state_before_;
  std::shared_ptr<ml::WebServer> server_;
  std::unique_ptr<ml::AppState> app_;
};

TEST_F(WebServerTest, bridgeRequestsFromElsewhere_get403AndChangeNothing) {
  const std::string token = addr().token;
  const std::string port = std::to_string(addr().app_port);
  // The token travels as a header to /_ipc and as a query parameter to /_events.
  struct Case {
    const char* what;
    std::optional<std::string> token;
    std::optional<std::string> origin;
    std::optional<std::string> host;
  } cases[] = {
      {"no token", std::nullopt, std::nullopt, std::nullopt},
      {"empty token", "", std::nullopt, std::nullopt},
      {"wrong token", std::string(token.size(), '0'), std::nullopt, std::nullopt},
      {"token prefix", token.substr(0, 32), std::nullopt, std::nullopt},
      {"token and more", token + "0", std::nullopt, std::nullopt},
      {"foreign origin", token, "http://evil.example", std::nullopt},
      {"null origin", token, "null", std::nullopt},
      {"content origin", token, addr().content_origin, std::nullopt},
      {"https origin", token, "https://127.0.0.1:" + port, std::nullopt},
      {"foreign host", token, std::nullopt, "evil.example:" + port},
      {"host of another port", token, std::nullopt, "127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::HeaderList headers;
    if (c.origin) headers.emplace_back("Origin", *c.origin);
    if (c.host) headers.emplace_back("Host", *c.host);
    fixture::HeaderList ipc_headers = headers;
    if (c.token) ipc_headers.emplace_back("x-mirolanta-token", *c.token);

    auto res = post(app_port(), "/_ipc/remove_book", ipc_headers, R"({"id":"fake"})", "application/json");
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(read_file(dir_ / "state.json"), state_before_);

    const std::string events = c.token ? "/_events?token=" + *c.token : "/_events";
    auto stream = get(app_port(), events, headers);
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(stream->status, 403);
  }
  // A token in the query does not open the command bridge either.
  auto res = post(app_port(), "/_ipc/remove_book?token=" + token, {}, R"({"id":"fake"})", "application/json");
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 403);

  EXPECT_EQ(read_file(dir_ / "state.json"), state_before_);
  auto library = post(app_port(), "/_ipc/library", own_headers(), "{}", "application/json");
  ASSERT_TRUE(library);
  ASSERT_EQ(library->status, 200);
  EXPECT_TRUE(ml::Json::parse(library->body).dump().find("\"fake\"") != std::string::npos);
}

TEST_F(WebServerTest, ownPage_runsTheCommand) {
  auto res = post(app_port(), "/_ipc/remove_book", own_headers(), R"({"id":"fake"})", "application/json");
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "null");
  EXPECT_NE(read_file(dir_ / "state.json"), state_before_);

  // A client that sends no Origin at all (not a browser) but knows the token is the
  // page's own bridge as far as the server can tell.
  auto info = post(app_port(), "/_ipc/info", {{"x-mirolanta-token", addr().token}}, "{}", "application/json");
  ASSERT_TRUE(info);
  ASSERT_EQ(info->status, 200);
  auto record = ml::Json::parse(info->body);
  EXPECT_EQ(record["content_base"], addr().content_origin);
  EXPECT_EQ(record["app_home"], addr().app_origin + "/index.html");
}

TEST_F(WebServerTest, failedCalls_answerTheErrorText) {
  struct Case {
    const char* path;
    const char* body;
    int status;
  } cases[] = {
      {"/_ipc/no_such_command", "{}", 500},
      {"/_ipc/remove_book", "{}", 500},
      {"/_ipc/remove_book", R"({"id":5})", 500},
      {"/_ipc/library", "{not json", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto res = post(app_port(), c.path, own_headers(), c.body, "application/json");
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, c.status);
    EXPECT_FALSE(res->body.empty());
    EXPECT_EQ(fixture::header_value(*res, "Content-Type").rfind("text/plain", 0), 0u);
  }
  EXPECT_EQ(read_file(dir_ / "state.json"), state_before_);
}

TEST_F(WebServerTest, eventStream_deliversEmittedEvents) {
  std::promise<void> subscribed;
  std::promise<std::string> received;
  std::thread reader([&] {
    std::string seen;
    bool open = false, done = false;
    fixture::TestRequest request{.target = "/_events?token=" + addr().token, .headers = own_headers()};
    request.on_body = [&](std::string_view piece) {
      seen.append(piece);
      if (!open && seen.find("retry:") != std::string::npos) {
        open = true;
        subscribed.set_value();
      }
      auto at = seen.find("data: ");
      auto end = seen.find("\n\n", at);
      if (at != std::string::npos && end != std::string::npos) {
        received.set_value(seen.substr(at + 6, end - at - 6));
        done = true;
        return false;
      }
      return true;
    };
    request.timeout = std::chrono::seconds(20);
    (void)fixture::send_request(addr().app_port, request);
    if (!done) received.set_value("");
  });
  auto ready = subscribed.get_future();
  ASSERT_EQ(ready.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  app_->emit("dl-progress", ml::Json{{"phase", "files"}, {"done", 1}});
  auto message = received.get_future();
  ASSERT_EQ(message.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  reader.join();
  EXPECT_EQ(message.get(), R"({"event":"dl-progress","payload":{"phase":"files","done":1}})");
}

TEST_F(WebServerTest, shellPage_carriesTheBridgeAndContentGoesToTheRouter) {
  auto page = get(app_port(), "/index.html?token=" + addr().token);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<script src=\"/_bridge.js\"></script>"), std::string::npos);
  // The page's first address carries the token: the browser keeps no copy of it on disk.
  EXPECT_EQ(fixture::header_value(*page, "Cache-Control"), "no-store");
  auto bridge = get(app_port(), "/_bridge.js");
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->status, 200);
  EXPECT_EQ(bridge->body, ml::kWebBridgeScript);
  auto missing = get(app_port(), "/state.json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  auto api = get(addr().content_port, "/api/books?x=1");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 503);
  EXPECT_EQ(api->body, R"({"error":"offline"})");
}

// The content origin's answers are read from elsewhere only by the application's page:
// its origin comes back as Access-Control-Allow-Origin, any other origin gets none.
TEST_F(WebServerTest, contentOrigin_isReadAcrossOnlyByTheAppPage) {
  fs::create_directories(dir_ / "site" / "book" / "k" / "lesson");
  {
    std::ofstream(dir_ / "site" / "book" / "k" / "lesson" / "intro.html", std::ios::binary) << "<p>x</p>";
  }
  const std::string app = addr().app_origin;
  const std::string localhost_app = "http://localhost:" + std::to_string(addr().app_port);
  const struct {
    std::string origin;  // "": none sent
    std::string allowed;  // "": no Access-Control-Allow-Origin
  } cases[] = {
      {app, app},
      {addr().content_origin, addr().content_origin},
      {"", ""},
      {"https://evil.example", ""},
      {"null", ""},
      {localhost_app, ""},
      {app + ".evil.example", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    fixture::HeaderList headers;
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    auto res = get(addr().content_port, "/book/k/lesson/intro", headers);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(fixture::header_value(*res, "Access-Control-Allow-Origin"), c.allowed);
    EXPECT_EQ(fixture::header_value(*res, "Vary"), "Origin");
  }
}

// Debug lines reach standard error only from the page the server opened: through the
// app listener, checked as commands are. The content origin prints nothing, whoever
// asks. A line is one line, bounded.
TEST_F(WebServerTest, pageLog_onlyFromTheOwnPageThroughTheAppListener) {
  const std::string token = addr().token;
  const int app = addr().app_port, content = addr().content_port;
  const std::string line = "[ui] http://127.0.0.1/index.html :: ok info";
  struct Case {
    const char* what;
    int port;
    fixture::HeaderList headers;
    std::string body;
    int status;
    std::string printed;
  } cases[] = {
      {"own page", app, own_headers(), line, 204, "[page] " + line + "\n"},
      {"token, no origin", app, {{"x-mirolanta-token", token}}, line, 204, "[page] " + line + "\n"},
      {"control bytes", app, own_headers(), "[ui] a\n[page] b\x1b[2J", 204, "[page] [ui] a\\x0a[page] b\\x1b[2J\n"},
      {"long line", app, own_headers(), std::string(10000, 'a'), 204,
       "[page] " + std::string(ml::kPageLogMax, 'a') + "…\n"},
      {"no token", app, {{"Origin", addr().app_origin}}, line, 403, ""},
      {"wrong token", app, {{"x-mirolanta-token", std::string(token.size(), '0')}}, line, 403, ""},
      {"foreign origin", app, {{"x-mirolanta-token", token}, {"Origin", "http://evil.example"}}, line, 403, ""},
      {"content origin", app, {{"x-mirolanta-token", token}, {"Origin", addr().content_origin}}, line, 403, ""},
      {"content listener, its own origin", content, {{"Origin", addr().content_origin}}, line, 403, ""},
      {"content listener, the page's token", content, own_headers(), line, 403, ""},
      {"content listener, foreign origin", content, {{"Origin", "http://evil.example"}}, line, 403, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStderr();
    auto res = post(c.port, "/_log", c.headers, c.body, "text/plain");
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(printed, c.printed);
  }
}

// A body is judged on its announcement, before it is read: each answer below comes
// while the body is still unsent (or, for chunks, once the limit is passed), and the
// connection then closes, so no thread waits for the rest and nothing of it is kept.
TEST_F(WebServerTest, oversizedRequests_areRefusedBeforeTheBodyIsRead) {
  const int app = addr().app_port, content = addr().content_port;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(app) + "\r\n";
  const std::string token = "x-mirolanta-token: " + addr().token + "\r\n";
  const std::string gigabyte = "Content-Length: 1073741824\r\n\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  const std::string chunks = "40000000\r\n" + std::string(ml::kMaxRequestBody + 1, '{');
  struct Case {
    const char* what;
    int port;
    std::string request;
    int status;
    bool closes;
  } cases[] = {
      {"command without the token", app, "POST /_ipc/remove_book HTTP/1.1\r\n" + host + gigabyte, 403, true},
      {"command from a foreign origin", app,
       "POST /_ipc/remove_book HTTP/1.1\r\n" + host + token + "Origin: http://evil.example\r\n" + gigabyte, 403, true},
      {"command with the token", app, "POST /_ipc/remove_book HTTP/1.1\r\n" + host + token + gigabyte, 413, true},
      {"command with the token, chunked", app,
       "POST /_ipc/remove_book HTTP/1.1\r\n" + host + token + chunked + chunks, 413, true},
      {"command just under the limit, chunked", app,
       "POST /_ipc/library HTTP/1.1\r\n" + host + token + chunked + "2\r\n{}\r\n0\r\n\r\n", 200, false},
      {"log without the token", app, "POST /_log HTTP/1.1\r\n" + host + gigabyte, 403, true},
      {"log with the token", app, "POST /_log HTTP/1.1\r\n" + host + token + gigabyte, 413, true},
      {"log with the token, chunked", app, "POST /_log HTTP/1.1\r\n" + host + token + chunked + chunks, 413, true},
      {"another path", app, "POST /index.html HTTP/1.1\r\n" + host + token + gigabyte, 404, true},
      {"another method", app, "PUT /_ipc/remove_book HTTP/1.1\r\n" + host + token + gigabyte, 404, true},
      {"a broken range", app, "POST /_ipc/remove_book HTTP/1.1\r\n" + host + token + "Range: bytes=9-1\r\n" + gigabyte,
       413, true},
      {"a read with a body", app, "GET /_events?token=" + addr().token + " HTTP/1.1\r\n" + host + gigabyte, 400, true},
      {"content listener", content, "POST /api/books HTTP/1.1\r\n" + gigabyte, 413, true},
      {"content listener, a read with a body", content, "OPTIONS /api/books HTTP/1.1\r\n" + chunked, 400, true},
      {"content listener, log", content, "POST /_log HTTP/1.1\r\n" + gigabyte, 413, true},
      {"content listener, chunked", content, "PATCH /api/books HTTP/1.1\r\n" + chunked + chunks, 413, true},
      {"content listener, a small body", content, "POST /api/books HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 503,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::RawConnection socket(c.port);
    ASSERT_TRUE(socket.open());
    ASSERT_TRUE(socket.send(c.request));
    // Generous bounds for a loaded machine: a listener that waits for the body never
    // answers before its read timeout, which is the same 5 s.
    const std::string answer = socket.answer(std::chrono::seconds(4));
    EXPECT_EQ(fixture::status_of(answer), c.status) << answer.substr(0, 200);
    EXPECT_EQ(socket.closed_within(std::chrono::seconds(c.closes ? 4 : 1)), c.closes);
  }
  EXPECT_EQ(read_file(dir_ / "state.json"), state_before_);
}

// Connections that send nothing, or half a request, hold up no one: with a hundred open
// on a listener, a request is still answered, and a silent connection is closed soon.
// The bound is a generous 4 s for a loaded machine; the listeners' old fixed pools took
// 8 to 20 s here.
TEST_F(WebServerTest, idleConnections_holdUpNoOne) {
  for (int port : {addr().app_port, addr().content_port}) {
    SCOPED_TRACE(port);
    std::vector<fixture::RawConnection> idle;
    for (int i = 0; i < 100; ++i) {
      idle.emplace_back(port);
      ASSERT_TRUE(idle.back().open());
      if (i % 2) {
        ASSERT_TRUE(idle.back().send("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
      }
    }
    const auto start = std::chrono::steady_clock::now();
    auto res = fixture::send_request(
        port, {.target = port == addr().app_port ? "/index.html" : "/api/x", .timeout = std::chrono::seconds(4)});
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, port == addr().app_port ? 200 : 503);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_TRUE(idle.front().closed_within(std::chrono::seconds(10)));
  }
}

// A media player seeks with Range; the router's answer is the whole file with 200,
// so a partial body under 200 would play as garbage. Every Range form is ignored.
TEST_F(WebServerTest, contentOrigin_ignoresRangeAndSendsTheWholeFile) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>((i * 7 + i / 256) & 0xff);
  fs::create_directories(dir_ / "site" / "media");
  {
    std::ofstream out(dir_ / "site" / "media" / "clip.bin", std::ios::binary);
    out << bytes;
  }
  for (const char* range : {"bytes=100-199", "bytes=0-0", "bytes=-50", "bytes=900-",
                            "bytes=0-9,20-29", "bytes=5000-6000", "bytes=abc", "items=1-2"}) {
    SCOPED_TRACE(range);
    auto res = get(addr().content_port, "/media/clip.bin", {{"Range", range}});
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body.size(), bytes.size());
    EXPECT_TRUE(res->body == bytes);
    EXPECT_FALSE(fixture::has_header(*res, "Content-Range"));
    EXPECT_EQ(fixture::header_value(*res, "Content-Type").find("multipart"), std::string::npos);
  }
}

// A file many pieces long goes out byte for byte under the router's status and headers,
// its length announced; a new file renamed over it while the answer is on its way (as a
// download replaces files) is not mixed in, and the next request gets the new one.
TEST_F(WebServerTest, contentOrigin_streamsLargeFilesAsOneVersion) {
  std::string bytes(32 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + i / 65536);
  const fs::path media = dir_ / "site" / "media";
  fs::create_directories(media);
  // The file layer's own replace, the one a download commits with: a plain rename over
  // an open file is refused on Windows.
  const auto put = [&](const std::string& content) {
    const ml::Status written = ml::write_file_atomic(media / "big.bin", media / "big.bin.part~", content, false);
    ASSERT_TRUE(written) << written.error();
  };
  put(bytes);
  const int content = addr().content_port;

  auto res = get(content, "/media/big.bin");
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(fixture::header_value(*res, "Content-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(fixture::header_value(*res, "Content-Type"), "application/octet-stream");
  EXPECT_FALSE(fixture::has_header(*res, "Access-Control-Allow-Origin"));
  EXPECT_EQ(fixture::header_value(*res, "Cache-Control"), "no-cache");
  EXPECT_TRUE(res->body == bytes);

  const std::string next(1000, 'n');
  std::string got;
  bool replaced = false;
  fixture::TestRequest request{.target = "/media/big.bin"};
  request.on_body = [&](std::string_view piece) {
    got.append(piece);
    if (!replaced) put(next);
    replaced = true;
    return true;
  };
  auto during = fixture::send_request(content, request);
  ASSERT_TRUE(during) << during.error();
  EXPECT_EQ(during->status, 200);
  EXPECT_EQ(got.size(), bytes.size());
  EXPECT_TRUE(got == bytes);

  auto after = get(content, "/media/big.bin");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->body, next);
}

// Each listener appears once in the system's table of listening TCP sockets, bound to
// 127.0.0.1 alone: no other address, no IPv6 socket.
TEST_F(WebServerTest, bothListeners_bindLoopbackOnly) {
  for (int port : {addr().app_port, addr().content_port}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(fixture::listening_addresses(port), std::vector<std::string>{"127.0.0.1"});
  }
}

TEST(InjectBridgeTag, goesFirstInsideHead) {
  const std::string tag = "<script src=\"/_bridge.js\"></script>";
  struct Case {
    const char* html;
    std::string expected;
  } cases[] = {
      {"<html><head><title>x</title></head></html>",
       "<html><head>" + tag + "<title>x</title></head></html>"},
      {"<html lang=\"bn\"><head data-x=\"1\">\n<meta charset=\"utf-8\">",
       "<html lang=\"bn\"><head data-x=\"1\">" + tag + "\n<meta charset=\"utf-8\">"},
      {"<body><header>no head</header></body>", tag + "<body><header>no head</header></body>"},
      {"", tag},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(ml::inject_bridge_tag(c.html), c.expected);
  }
}

}  // namespace
