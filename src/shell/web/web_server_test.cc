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

#include "app/app.h"
#include "library/library.h"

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
  auto log = content.Post("/_log", "[ui] from the web test", "text/plain");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->status, 204);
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
