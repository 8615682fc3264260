#include "shell/web/web_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "app/app.h"
#include "library/library.h"
#include "serve/serve.h"
#include "shell/listen/loopback.h"
#include "shell/listen/raw_socket_test.h"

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

// Browser mode on free ports over a temporary data directory with one installed book.
class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ml-web-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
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
    fs::remove_all(dir_);
  }

  const ml::WebAddresses& addr() const { return ml::web_addresses(*server_); }
  httplib::Client app_client() const { return httplib::Client("127.0.0.1", addr().app_port); }
  httplib::Headers own_headers() const {
    return {{"x-mirolanta-token", addr().token}, {"Origin", addr().app_origin}};
  }

  fs::path dir_;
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
  auto client = app_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    httplib::Headers headers;
    if (c.origin) headers.emplace("Origin", *c.origin);
    if (c.host) headers.emplace("Host", *c.host);
    httplib::Headers ipc_headers = headers;
    if (c.token) ipc_headers.emplace("x-mirolanta-token", *c.token);

    auto res = client.Post("/_ipc/remove_book", ipc_headers, R"({"id":"fake"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(read_file(dir_ / "state.json"), state_before_);

    const std::string events = c.token ? "/_events?token=" + *c.token : "/_events";
    auto stream = client.Get(events.c_str(), headers);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->status, 403);
  }
  // A token in the query does not open the command bridge either.
  auto res = client.Post(("/_ipc/remove_book?token=" + token).c_str(), R"({"id":"fake"})",
                         "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);

  EXPECT_EQ(read_file(dir_ / "state.json"), state_before_);
  auto library = client.Post("/_ipc/library", own_headers(), "{}", "application/json");
  ASSERT_TRUE(library);
  ASSERT_EQ(library->status, 200);
  EXPECT_TRUE(ml::Json::parse(library->body).dump().find("\"fake\"") != std::string::npos);
}

TEST_F(WebServerTest, ownPage_runsTheCommand) {
  auto client = app_client();
  auto res = client.Post("/_ipc/remove_book", own_headers(), R"({"id":"fake"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "null");
  EXPECT_NE(read_file(dir_ / "state.json"), state_before_);

  // A client that sends no Origin at all (not a browser) but knows the token is the
  // page's own bridge as far as the server can tell.
  auto info = client.Post("/_ipc/info", {{"x-mirolanta-token", addr().token}}, "{}", "application/json");
  ASSERT_TRUE(info);
  ASSERT_EQ(info->status, 200);
  auto record = ml::Json::parse(info->body);
  EXPECT_EQ(record["content_base"], addr().content_origin);
  EXPECT_EQ(record["app_home"], addr().app_origin + "/index.html");
}

TEST_F(WebServerTest, failedCalls_answerTheErrorText) {
  auto client = app_client();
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
    auto res = client.Post(c.path, own_headers(), c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_FALSE(res->body.empty());
    EXPECT_EQ(res->get_header_value("Content-Type").rfind("text/plain", 0), 0u);
  }
  EXPECT_EQ(read_file(dir_ / "state.json"), state_before_);
}

TEST_F(WebServerTest, eventStream_deliversEmittedEvents) {
  std::promise<void> subscribed;
  std::promise<std::string> received;
  std::thread reader([&] {
    httplib::Client client("127.0.0.1", addr().app_port);
    std::string seen;
    bool open = false, done = false;
    client.Get(("/_events?token=" + addr().token).c_str(), own_headers(),
               [&](const char* data, size_t n) {
                 seen.append(data, n);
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
               });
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
  auto client = app_client();
  auto page = client.Get("/index.html");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<script src=\"/_bridge.js\"></script>"), std::string::npos);
  auto bridge = client.Get("/_bridge.js");
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->status, 200);
  EXPECT_EQ(bridge->body, ml::kWebBridgeScript);
  auto missing = client.Get("/state.json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  httplib::Client content("127.0.0.1", addr().content_port);
  auto api = content.Get("/api/books?x=1");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 503);
  EXPECT_EQ(api->body, R"({"error":"offline"})");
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
    httplib::Headers headers;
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
    httplib::Client client("127.0.0.1", c.port);
    ::testing::internal::CaptureStderr();
    auto res = client.Post("/_log", c.headers, c.body, "text/plain");
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(res);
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
    raw::Socket socket(c.port);
    ASSERT_TRUE(socket.open());
    ASSERT_TRUE(socket.send(c.request));
    // Generous bounds for a loaded machine: a listener that waits for the body never
    // answers before its read timeout, which is the same 5 s.
    const std::string answer = socket.answer(std::chrono::seconds(4));
    EXPECT_EQ(raw::status_of(answer), c.status) << answer.substr(0, 200);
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
    std::vector<raw::Socket> idle;
    for (int i = 0; i < 100; ++i) {
      idle.emplace_back(port);
      ASSERT_TRUE(idle.back().open());
      if (i % 2) {
        ASSERT_TRUE(idle.back().send("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
      }
    }
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(std::chrono::seconds(4));
    client.set_connection_timeout(std::chrono::seconds(4));
    const auto start = std::chrono::steady_clock::now();
    auto res = client.Get(port == addr().app_port ? "/index.html" : "/api/x");
    ASSERT_TRUE(res);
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
  httplib::Client content("127.0.0.1", addr().content_port);
  for (const char* range : {"bytes=100-199", "bytes=0-0", "bytes=-50", "bytes=900-",
                            "bytes=0-9,20-29", "bytes=5000-6000", "bytes=abc", "items=1-2"}) {
    SCOPED_TRACE(range);
    auto res = content.Get("/media/clip.bin", {{"Range", range}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body.size(), bytes.size());
    EXPECT_TRUE(res->body == bytes);
    EXPECT_FALSE(res->has_header("Content-Range"));
    EXPECT_EQ(res->get_header_value("Content-Type").find("multipart"), std::string::npos);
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
  const auto put = [&](const std::string& content) {
    std::ofstream(media / "big.bin.part~", std::ios::binary | std::ios::trunc) << content;
    fs::rename(media / "big.bin.part~", media / "big.bin");
  };
  put(bytes);
  httplib::Client content("127.0.0.1", addr().content_port);

  auto res = content.Get("/media/big.bin");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache");
  EXPECT_TRUE(res->body == bytes);

  const std::string next(1000, 'n');
  std::string got;
  bool replaced = false;
  auto during = content.Get("/media/big.bin", [&](const char* data, std::size_t length) {
    got.append(data, length);
    if (!replaced) put(next);
    replaced = true;
    return true;
  });
  ASSERT_TRUE(during);
  EXPECT_EQ(during->status, 200);
  EXPECT_EQ(got.size(), bytes.size());
  EXPECT_TRUE(got == bytes);

  auto after = content.Get("/media/big.bin");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, next);
}

// Each listener appears in the kernel's table of TCP sockets bound to 127.0.0.1.
TEST_F(WebServerTest, bothListeners_bindLoopbackOnly) {
  std::ifstream tcp("/proc/net/tcp");
  ASSERT_TRUE(tcp) << "no /proc/net/tcp";
  std::string table((std::istreambuf_iterator<char>(tcp)), std::istreambuf_iterator<char>());
  for (int port : {addr().app_port, addr().content_port}) {
    SCOPED_TRACE(port);
    char local[32];
    std::snprintf(local, sizeof local, ":%04X ", port);
    int listening = 0;
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string slot, address, remote, state;
      fields >> slot >> address >> remote >> state;
      if ((address + " ").find(local) == std::string::npos || state != "0A") continue;
      ++listening;
      EXPECT_EQ(address.substr(0, 8), "0100007F");
    }
    EXPECT_EQ(listening, 1);
    std::ifstream tcp6("/proc/net/tcp6");
    std::string table6((std::istreambuf_iterator<char>(tcp6)), std::istreambuf_iterator<char>());
    EXPECT_EQ(table6.find(local), std::string::npos);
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
