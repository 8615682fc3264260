#include "shell/listen/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "fixture/test_client.h"

namespace {

using namespace std::chrono_literals;

// A listener whose handler echoes the method, the decoded path, one query parameter and
// the body it reads (up to 10 bytes) when the path is "/read".
class HttpListenerTest : public ::testing::Test {
 protected:
  static ml::Result<std::shared_ptr<ml::HttpListener>> bind(std::size_t connections) {
    return ml::bind_http_listener(0, connections);
  }
  void SetUp() override {
    auto listener = bind(16);
    ASSERT_TRUE(listener) << listener.error();
    listener_ = *listener;
    port_ = ml::http_listener_port(*listener_);
  }
  void TearDown() override {
    if (listener_) ml::stop_http_listener(*listener_);
  }
  void start() {
    ml::start_http_listener(*listener_, [](const ml::ServerRequest& req, ml::RequestBody& body) {
      std::string text = req.method + " " + req.path + " " + ml::query_value(req, "q");
      if (req.path == "/read") {
        auto got = ml::read_body(body, 10);
        text += got ? " [" + *got + "]" : " error " + got.error();
      }
      return ml::text_response(200, text);
    });
  }

  std::shared_ptr<ml::HttpListener> listener_;
  int port_ = 0;
};

// Requests sent back to back on one connection are answered in order and the connection
// stays open; HEAD gets the head of the same answer without its body.
TEST_F(HttpListenerTest, AnswersRequestsInTurnOnOneConnection) {
  start();
  fixture::RawConnection socket(port_);
  ASSERT_TRUE(socket.open());
  ASSERT_TRUE(socket.send("GET /a%20b?q=x%2By HTTP/1.1\r\nHost: h\r\n\r\n"
                          "POST /read HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
                          "POST /read HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  const std::string expected[] = {"GET /a b x+y", "POST /read  [hello]", "POST /read  [abcde]"};
  std::string got;
  for (std::string more = socket.answer(2s); !more.empty(); more = socket.answer(500ms)) got += more;
  std::size_t at = 0;
  for (const std::string& text : expected) {
    const std::size_t next = got.find("HTTP/1.1 200 OK\r\n", at);
    ASSERT_NE(next, std::string::npos) << got;
    at = got.find("\r\n\r\n", next);
    ASSERT_NE(at, std::string::npos) << got;
    EXPECT_EQ(got.substr(at + 4, text.size()), text) << got;
  }
  ASSERT_TRUE(socket.send("HEAD /x HTTP/1.1\r\n\r\n"));  // "HEAD /x " would be 8 bytes
  const std::string head = socket.answer(1s);
  EXPECT_NE(head.find("Content-Length: 8\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << head;
  EXPECT_FALSE(socket.closed_within(200ms));
}

// A body over the handler's limit is refused as it announces itself, a broken request is
// refused without reaching the handler, and either way the connection then closes.
TEST_F(HttpListenerTest, RefusesWhatItCannotTakeAndCloses) {
  start();
  struct Case {
    const char* request;
    std::string answer;
  } cases[] = {
      {"POST /read HTTP/1.1\r\nContent-Length: 11\r\n\r\n", "error request body too large"},
      {"POST /read HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n", "error request body too large"},
      {"POST /read HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "error request body unreadable"},
      {"POST /other HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "POST /other "},
      {"GARBAGE\r\n\r\n", "request refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    fixture::RawConnection socket(port_);
    ASSERT_TRUE(socket.open());
    ASSERT_TRUE(socket.send(c.request));
    const std::string answer = socket.answer(4s);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.substr(answer.size() - std::min(answer.size(), c.answer.size())), c.answer) << answer;
    EXPECT_TRUE(socket.closed_within(4s));
  }
}

// Beyond its cap a listener serves no further connection until one of its own ends; the
// waiting one is then served, not dropped.
TEST_F(HttpListenerTest, BeyondTheCapConnectionsWaitTheirTurn) {
  auto small = bind(2);
  ASSERT_TRUE(small);
  ml::start_http_listener(**small, [](const ml::ServerRequest&, ml::RequestBody&) {
    return ml::text_response(200, "ok");
  });
  const int port = ml::http_listener_port(**small);
  std::optional<fixture::RawConnection> first(port);
  fixture::RawConnection second(port);
  ASSERT_TRUE(first->open() && second.open());
  std::this_thread::sleep_for(100ms);
  fixture::RawConnection third(port);
  ASSERT_TRUE(third.open());
  ASSERT_TRUE(third.send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(third.answer(500ms), "");
  first.reset();
  EXPECT_EQ(fixture::status_of(third.answer(1500ms)), 200);
  ml::stop_http_listener(**small);
}

// A connection that sends nothing, or only part of a head, is closed once the idle time
// (a couple of seconds) has passed, and not before; another is answered meanwhile.
TEST_F(HttpListenerTest, ClosesSilentConnectionsAfterTheIdleTime) {
  start();
  fixture::RawConnection silent(port_);
  fixture::RawConnection half(port_);
  ASSERT_TRUE(silent.open() && half.open());
  ASSERT_TRUE(half.send("GET /a HTTP/1.1\r\nHost: h\r\n"));
  auto answer = fixture::send_request(port_, {.target = "/b"});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_FALSE(half.closed_within(1s));
  EXPECT_TRUE(half.closed_within(3s));
  EXPECT_TRUE(silent.closed_within(500ms));
}

// The stop ends idle connections and waits for a handler under way, however early it
// comes: before the start, or while connections are open.
TEST_F(HttpListenerTest, StopsAtAnyTime) {
  ml::stop_http_listener(*listener_);
  ml::stop_http_listener(*listener_);

  auto again = bind(16);
  ASSERT_TRUE(again);
  listener_ = *again;
  port_ = ml::http_listener_port(*listener_);
  std::promise<void> entered;
  std::atomic<bool> release{false};
  ml::start_http_listener(*listener_, [&](const ml::ServerRequest&, ml::RequestBody&) {
    entered.set_value();
    while (!release) std::this_thread::sleep_for(10ms);
    return ml::text_response(200, "late");
  });
  fixture::RawConnection idle(port_);
  fixture::RawConnection busy(port_);
  ASSERT_TRUE(idle.open() && busy.open());
  ASSERT_TRUE(busy.send("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(entered.get_future().wait_for(4s), std::future_status::ready);

  const auto start = std::chrono::steady_clock::now();
  auto stopped = std::async(std::launch::async, [&] { ml::stop_http_listener(*listener_); });
  EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);  // the handler still runs
  release = true;
  ASSERT_EQ(stopped.wait_for(4s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(idle.closed_within(1s));
  EXPECT_FALSE(fixture::RawConnection(port_).open());
}

// A long answer under way, its chunks produced as they come (an event stream), ends
// with the stop: the stop waits only for the chunk in hand, and the client sees the
// connection close after what was sent.
TEST_F(HttpListenerTest, StopEndsAStreamingAnswer) {
  ml::start_http_listener(*listener_, [](const ml::ServerRequest&, ml::RequestBody&) {
    ml::ServerResponse response;
    response.next_chunk = [](std::string& chunk) {
      std::this_thread::sleep_for(20ms);
      chunk = "tick\n";
      return true;
    };
    return response;
  });
  fixture::RawConnection stream(port_);
  ASSERT_TRUE(stream.open());
  ASSERT_TRUE(stream.send("GET /events HTTP/1.1\r\n\r\n"));
  std::string got;
  for (int i = 0; i < 8 && got.find("tick") == std::string::npos; ++i) got += stream.answer(500ms);
  ASSERT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;
  ASSERT_NE(got.find("5\r\ntick\n\r\n"), std::string::npos) << got;

  const auto start = std::chrono::steady_clock::now();
  auto stopped = std::async(std::launch::async, [&] { ml::stop_http_listener(*listener_); });
  const bool ended = stopped.wait_for(2s) == std::future_status::ready;
  if (!ended) stream.socket.reset();  // a stop that waits for the client fails, not hangs
  ASSERT_TRUE(ended);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  for (int i = 0; i < 20 && !stream.answer(100ms).empty(); ++i) {
  }
  EXPECT_TRUE(stream.closed_within(500ms));
}

// A listener open to other computers holds each peer to its share of connections and
// refuses a request head over its limit; the handler is told who asked.
TEST(OpenListener, LimitsEachPeerAndTheHeadAndNamesThePeer) {
  ml::OpenListenerOptions options;
  options.address = "127.0.0.1";
  options.per_address = 2;
  options.head_limit = 1024;
  options.loopback_unlimited = false;
  auto listener = ml::bind_open_listener(0, 16, options);
  ASSERT_TRUE(listener) << listener.error();
  const int port = ml::http_listener_port(**listener);
  ml::start_http_listener(**listener, [](const ml::ServerRequest& req, ml::RequestBody&) {
    return ml::text_response(200, "from " + req.remote);
  });
  fixture::RawConnection a(port), b(port), c(port);
  ASSERT_TRUE(a.open() && b.open());
  // The first two are served before the third arrives, so that both are counted.
  for (auto* s : {&a, &b}) {
    ASSERT_TRUE(s->send("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_NE(s->answer(2s).find("from 127.0.0.1"), std::string::npos);
  }
  ASSERT_TRUE(c.open());
  EXPECT_TRUE(c.closed_within(2s)) << "a third connection from the same peer";
  EXPECT_FALSE(a.closed_within(100ms));
  ASSERT_TRUE(a.send("GET /" + std::string(2000, 'x') + " HTTP/1.1\r\n\r\n"));
  EXPECT_NE(a.answer(2s).find("HTTP/1.1 400"), std::string::npos);
  EXPECT_FALSE(ml::bind_open_listener(0, 1, {.address = "no.such"}));
  ml::stop_http_listener(**listener);
}

}  // namespace
