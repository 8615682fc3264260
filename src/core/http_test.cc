/*
 * Drives whole and streamed GETs against fixture servers and checks what a caller gets back:
 * status, body, error text and elapsed time, along with the hits, connections and headers the
 * server recorded. A test that needs a server sets up its routes first, then makes a client from
 * that server's own settings. Replies that stall for a minute or drip a few bytes at a time play
 * slow servers; time bounds far below the stall show that a limit, a status or a stop ended the
 * transfer. The proxy test also changes process-wide environment variables, which it puts back
 * when it ends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>
#include <thread>

#include "core/http.h"
#include "fixture/connect_proxy.h"
#include "fixture/fixture_server.h"
#include "fixture/platform.h"

using namespace ml;
using namespace std::chrono_literals;
using fixture::FixtureServer;
using fixture::Reply;

namespace {

// A failed set-up is recorded with EXPECT, since ASSERT cannot be used in a function that returns
// a value; the result is then null.
std::shared_ptr<HttpClient> client_for(const FixtureServer& server) {
  auto c = HttpClient::create(server.client_config());
  EXPECT_TRUE(c.ok());
  return c.ok() ? *c : nullptr;
}

// A limit of 0 is switched off, so limits(0ms, 1000ms) tests the idle limit alone.
RequestOptions limits(std::chrono::milliseconds total, std::chrono::milliseconds idle = 0ms) {
  RequestOptions o;
  o.total_timeout = total;
  o.idle_timeout = idle;
  return o;
}

}  // namespace

TEST(ReasonPhrase, registeredCodesAndUnknown) {
  // 299 lies within the success range and 999 outside every range, yet both get the placeholder:
  // the table goes by exact code, not by class.
  struct Case { long code; const char* phrase; } cases[] = {
      {200, "OK"},
      {404, "Not Found"},
      {418, "I'm a teapot"},
      {500, "Internal Server Error"},
      {503, "Service Unavailable"},
      {299, "<unknown status code>"},
      {999, "<unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(reason_phrase(c.code), c.phrase);
  }
}

TEST(HttpGet, followsStatusSequenceAndSkipsErrorBodies) {
  FixtureServer server;
  // The replies are served in order, so the same URL answers 503 first and 200 next.
  server.route("/doc", {fixture::text("oops", 503), fixture::text("fine")});
  auto client = client_for(server);
  auto first = client->get(server.origin() + "/doc");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(first->reason, "Service Unavailable");
  // The server did send "oops"; the body of a non-2xx answer must not come through.
  EXPECT_EQ(first->body, "");
  auto second = client->get(server.origin() + "/doc");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, "fine");
  // No route was set for this path. The 404 is still a successful Result, because an error is kept
  // for requests that got no usable answer.
  auto missing = client->get(server.origin() + "/nowhere");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
}

TEST(HttpGet, errorStatusIsReportedWithoutWaitingForItsBody) {
  FixtureServer server;
  Reply r = fixture::text("never read", 500);
  // The body is held back far longer than the 5 s limit below. A client that waited for it would
  // report a timeout, so getting status 500 shows that the headers alone settled the request.
  r.stall_after_headers = 60s;
  server.route("/slow-error", r);
  auto client = client_for(server);
  const auto start = std::chrono::steady_clock::now();
  auto res = client->get(server.origin() + "/slow-error", limits(5s));
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->status, 500);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(HttpGet, limitsCutStalledTransfers) {
  FixtureServer server;
  Reply stalled = fixture::text("{}");
  stalled.stall_after_headers = 60s;
  server.route("/stall", stalled);
  auto client = client_for(server);
  // Each case sets one limit and leaves the other at 0, so neither can pass on the strength of the
  // other.
  struct Case { const char* name; RequestOptions opts; } cases[] = {
      {"whole-request limit", limits(800ms)},
      {"idle limit", limits(0ms, 1000ms)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto res = client->get(server.origin() + "/stall", c.opts);
    ASSERT_FALSE(res.ok());
    // rfind from position 0 tests for a prefix: error_text may add curl's detail in parentheses
    // after the fixed wording.
    EXPECT_EQ(res.error().rfind("Timeout was reached", 0), 0u) << res.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST(HttpGet, idleLimitSparesASlowButSteadyBody) {
  FixtureServer server;
  // Eight bytes in pieces of two make four pieces with three gaps of 400 ms. The total of 1.2 s
  // exceeds the 1 s limit, so this fails if the idle limit is ever applied to the whole exchange.
  Reply drip = fixture::text(std::string(8, 'x'));
  drip.drip_chunk = 2;
  drip.drip_interval = 400ms;  // 1.2 s in all, never 1 s without a byte
  server.route("/drip", drip);
  auto client = client_for(server);
  auto res = client->get(server.origin() + "/drip", limits(0ms, 1000ms));
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->body, std::string(8, 'x'));
}

TEST(HttpGet, shortBodyIsAnError) {
  FixtureServer server;
  Reply cut = fixture::text("0123456789");
  // The connection breaks after 4 of the 10 bytes. Those four must not be returned as if they were
  // the document.
  cut.reset_after = 4;
  server.route("/cut", cut);
  // The temporary client lives until the end of the full expression, long enough for the call to
  // finish.
  auto res = client_for(server)->get(server.origin() + "/cut");
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error(), "");
}

TEST(HttpGet, redirectsFollowedButNeverFromHttpsToHttp) {
  FixtureServer plain;
  plain.route("/target", fixture::text("landed"));
  plain.redirect("/hop", "/target", 301);
  auto client = client_for(plain);
  auto res = client->get(plain.origin() + "/hop");
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->body, "landed");

  if (fixture::kWindows) GTEST_SKIP() << "the https half needs the fixture's TLS, which the Windows build lacks";
  FixtureServer secure(true);
  secure.redirect("/down", plain.origin() + "/target");
  auto refused = client_for(secure)->get(secure.origin() + "/down");
  ASSERT_FALSE(refused.ok());
  // The one hit is from the plain redirect above. Had the https redirect been followed down to
  // http, the count would be 2.
  EXPECT_EQ(plain.hits("/target"), 1);
}

TEST(HttpGet, httpsTrustsOnlyTheConfiguredAuthority) {
  if (fixture::kWindows) GTEST_SKIP() << "needs the fixture's TLS, which the Windows build lacks";
  FixtureServer server(true);
  server.route("/doc", fixture::text("secret"));
  auto res = client_for(server)->get(server.origin() + "/doc");
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->body, "secret");

  // Everything but the extra CA bundle stays the same as in the request that worked, so a refusal
  // comes from the missing trust and not from the address.
  HttpClientConfig untrusted = server.client_config();
  untrusted.extra_ca_file.clear();
  auto refused = (*HttpClient::create(untrusted))->get(server.origin() + "/doc");
  EXPECT_FALSE(refused.ok());
}

TEST(HttpGet, reusesConnectionsAcrossRequestsAndThreads) {
  FixtureServer server;
  server.route("/a", fixture::text("a"));
  auto client = client_for(server);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->get(server.origin() + "/a").ok());
  // The thread is joined at once, so its request never overlaps another. Requests running side by
  // side would need a connection each, and the count of 1 below would not hold.
  std::thread([&] { ASSERT_TRUE(client->get(server.origin() + "/a").ok()); }).join();
  EXPECT_EQ(server.hits("/a"), 4);
  // Every get makes its own TransferSet, so a single connection shows that the cache belongs to
  // the client and outlives the sets.
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpGet, sendsClientOrPerRequestUserAgent) {
  FixtureServer server;
  server.route("/ua", fixture::text("x"));
  auto client = client_for(server);
  ASSERT_TRUE(client->get(server.origin() + "/ua").ok());
  EXPECT_EQ(server.last_header("/ua", "User-Agent"), std::string("mirolanta-desktop/") + kVersion);
  RequestOptions browser;
  browser.user_agent = "Browser/1.0";
  ASSERT_TRUE(client->get(server.origin() + "/ua", browser).ok());
  // The header is asked for in lower case here and in mixed case above; the lookup is expected to
  // ignore case.
  EXPECT_EQ(server.last_header("/ua", "user-agent"), "Browser/1.0");
}

TEST(HttpGetStreamed, deliversChunksAndStopsOnRequest) {
  FixtureServer server;
  Reply drip = fixture::text("abcdef");
  drip.drip_chunk = 2;
  drip.drip_interval = 50ms;
  server.route("/drip", drip);
  Reply silent = fixture::text("zzz");
  silent.stall_after_headers = 60s;
  server.route("/silent", silent);
  auto client = client_for(server);

  std::string got;
  // Only the joined text is compared, because the network may merge or split the server's two-byte
  // pieces.
  auto whole = client->get_streamed(server.origin() + "/drip", {}, [&](std::string_view p) {
    got.append(p);
    return true;
  });
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(got, "abcdef");

  // Refusing the first piece turns the request into an error, although the server had answered
  // 200.
  auto by_chunk = client->get_streamed(server.origin() + "/drip", {},
                                       [](std::string_view) { return false; });
  ASSERT_FALSE(by_chunk.ok());
  EXPECT_EQ(by_chunk.error(), HttpClient::kStoppedByCaller);

  // A silent connection still lets the caller stop within about a second.
  const auto start = std::chrono::steady_clock::now();
  // No body arrives on this route, so on_chunk has no chance to stop anything. Only keep_going
  // can, once it turns false after 300 ms; the 3 s bound leaves slack for a slow machine.
  auto by_poll = client->get_streamed(
      server.origin() + "/silent", {}, [](std::string_view) { return true; },
      [&] { return std::chrono::steady_clock::now() - start < 300ms; });
  ASSERT_FALSE(by_poll.ok());
  EXPECT_EQ(by_poll.error(), HttpClient::kStoppedByCaller);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(HttpGet, unreachableServerGivesClientText) {
  auto client = *HttpClient::create();
  // Nothing is expected to listen on port 1 of the local machine, so the connection is refused
  // quickly and no connect timeout is involved.
  auto res = client->get("http://127.0.0.1:1/x");
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().rfind("Couldn't connect to server", 0), 0u) << res.error();
}

// Sets the proxy variables for the life of a test and puts the old ones back.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& https_proxy) {
    // Both spellings of each variable are cleared first, so that a proxy set on the machine
    // running the tests cannot change the outcome.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"})
      vars_.push_back(std::make_unique<fixture::EnvVar>(name, std::nullopt));
    // https_proxy now has two entries: the first remembers the value from before the test, this
    // one the cleared state. Undoing them in the opposite order would leave the variable cleared.
    vars_.push_back(std::make_unique<fixture::EnvVar>("https_proxy", https_proxy));
  }
  // Last set, first put back.
  ~ProxyEnvironment() {
    while (!vars_.empty()) vars_.pop_back();
  }

 private:
  // The order in which a vector destroys its elements is not specified, which is why the
  // destructor pops them one by one.
  std::vector<std::unique_ptr<fixture::EnvVar>> vars_;
};

// Behind an HTTPS proxy, the proxy's answer to CONNECT opens the tunnel; the server's
// own answer comes after it, whole or streamed. A host in no_proxy goes direct.
TEST(HttpGet, worksThroughAnHttpsProxy) {
  if (fixture::kWindows) GTEST_SKIP() << "needs the fixture's TLS, which the Windows build lacks";
  FixtureServer server(true);
  server.route("/desktop/manifest.json", fixture::text("{\"classes\":[]}"));
  server.route("/gone", fixture::text("no", 404));
  fixture::ConnectProxy proxy;
  // Set before any request, since the proxy is taken from the environment. Being declared after
  // the proxy, it is destroyed first, so the variables are restored while the proxy still exists.
  ProxyEnvironment env(proxy.url());
  auto client = client_for(server);

  auto r = client->get(server.origin() + "/desktop/manifest.json");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"classes\":[]}");
  // The proxy's own success answer to CONNECT comes before this 404 and must not be reported in
  // its place.
  r = client->get(server.origin() + "/gone");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 404);
  std::string streamed;
  r = client->get_streamed(server.origin() + "/desktop/manifest.json", {},
                           [&](std::string_view piece) { streamed.append(piece); return true; });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(streamed, "{\"classes\":[]}");
  // A lower bound is enough: a tunnel kept open may carry several of the requests, or each may
  // open its own.
  EXPECT_GE(proxy.tunnels(), 1);

  // The count so far is the baseline: the direct request must leave it unchanged.
  const int tunnels = proxy.tunnels();
  fixture::EnvVar::set("no_proxy", "fixture.test");
  FixtureServer other(true);
  other.route("/x", fixture::text("direct"));
  auto direct = client_for(other)->get(other.origin() + "/x");
  ASSERT_TRUE(direct.ok()) << direct.error();
  EXPECT_EQ(direct->body, "direct");
  EXPECT_EQ(proxy.tunnels(), tunnels);
  fixture::EnvVar::set("no_proxy", std::nullopt);
}

// A document that never ends stops at the caller's limit with the client's text.
TEST(HttpGet, bodyLimitEndsAnEndlessBody) {
  FixtureServer server;
  Reply endless = fixture::text(std::string(64 * 1024, 'x'));
  endless.endless = true;
  server.route("/endless", endless);
  server.route("/small", fixture::text("small"));
  // At 5000 bytes this body is 904 over the limit of 4096. It covers a finite document that is too
  // long, next to the one that never ends.
  server.route("/declared", fixture::text(std::string(5000, 'y')));
  auto client = client_for(server);
  RequestOptions opts;
  opts.max_body = 4096;
  const std::string text = "Maximum file size exceeded (more than 4096 bytes)";
  for (const char* path : {"/endless", "/declared"}) {
    SCOPED_TRACE(path);
    auto r = client->get(server.origin() + path, opts);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), text);
    // The streamed form must fail with the same text even though its callback accepts every piece,
    // as the limit is applied before a piece is handed over.
    r = client->get_streamed(server.origin() + path, opts, [](std::string_view) { return true; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), text);
  }
  // The same options let a five-byte body through, so the limit refuses only what exceeds it.
  auto r = client->get(server.origin() + "/small", opts);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "small");
}
