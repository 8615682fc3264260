#include "shell/listen/http_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "core/socket.h"
#include "core/text.h"
#include "core/url.h"
#include "serve/serve.h"

namespace ml {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// A client gets a couple of seconds to send its next request's head on a connection it
// keeps open; a request under way gets five seconds for each read and each write.
constexpr auto kIdle = std::chrono::seconds(2);
constexpr auto kReadWrite = std::chrono::seconds(5);
// How long a connection closed with a body left unread still takes (and drops) what the
// client sends: closing with bytes unread would reset the connection, and a reset can
// destroy the answer before the client has read it.
constexpr auto kLinger = std::chrono::seconds(1);

// How often a connection, or the accepting, looks whether the listener stops while it
// waits for its socket.
constexpr auto kStopCheck = std::chrono::milliseconds(50);

// A connection's socket, which its thread alone reads and writes, without blocking,
// waiting for it with the system's poll until the operation's deadline. The stop is seen
// within kStopCheck, and nothing else touches the socket before the thread has closed it.
struct Connection {
  Connection(tcp::socket socket, const std::atomic<bool>& stopping)
      : socket(std::move(socket)), stopping(stopping) {}
  tcp::socket socket;
  const std::atomic<bool>& stopping;
  std::chrono::steady_clock::time_point deadline;
};

// The connection's socket as a synchronous stream for Beast and Asio: each read or write
// fails with beast::error::timeout once the connection's deadline has passed, and with
// operation_aborted once the listener stops.
struct SocketStream {
  Connection& c;

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    return transfer(false, ec, [&](beast::error_code& e) { return c.socket.read_some(buffers, e); });
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    return transfer(true, ec, [&](beast::error_code& e) { return c.socket.write_some(buffers, e); });
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  template <class Op>
  std::size_t transfer(bool for_write, beast::error_code& ec, Op op) {
    const auto handle = static_cast<std::uintptr_t>(c.socket.native_handle());
    for (;;) {
      if (c.stopping) {
        ec = net::error::operation_aborted;
        return 0;
      }
      const std::size_t n = op(ec);
      if (ec != net::error::would_block && ec != net::error::try_again) return n;
      const auto now = std::chrono::steady_clock::now();
      if (now >= c.deadline) {
        ec = beast::error::timeout;
        return 0;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now);
      const auto slice = std::min<std::chrono::milliseconds>(left, kStopCheck);
      if (wait_for_socket(handle, for_write, static_cast<int>(slice.count())) == SocketWait::failed) {
        ec = net::error::connection_aborted;
        return 0;
      }
    }
  }
};

// Runs `run` on the connection's socket as a synchronous stream whose reads and writes
// fail once `limit` has passed. Answers the error and byte count.
template <class Run>
std::pair<beast::error_code, std::size_t> within(Connection& c, std::chrono::steady_clock::duration limit,
                                                 Run run) {
  c.deadline = std::chrono::steady_clock::now() + limit;
  SocketStream stream{c};
  std::pair<beast::error_code, std::size_t> outcome;
  outcome.second = run(stream, outcome.first);
  return outcome;
}

using Parser = http::request_parser<http::string_body>;

bool write_all(Connection& c, const std::vector<net::const_buffer>& buffers) {
  return !within(c, kReadWrite, [&](auto& s, auto& ec) { return net::write(s, buffers, ec); }).first;
}

}  // namespace

struct RequestBody {
  Connection& connection;
  beast::flat_buffer& buffer;
  Parser& parser;
  bool announced = false;
  bool taken = false;     // read_body was called
  bool complete = false;  // nothing of it is left in the connection
};

struct HttpListener {
  // The sockets' context, never run: every socket is read, written and accepted on
  // without blocking, by the thread that owns it.
  net::io_context context{1};
  tcp::acceptor acceptor{context};
  int port = 0;
  std::size_t cap = 1;
  std::size_t per_address = 0;  // 0: no limit
  std::size_t head_limit = 0;   // 0: Beast's own
  bool loopback_unlimited = false;
  std::map<std::string, std::size_t> peers;  // live connections by peer address, under `m`
  HttpHandler handler;
  std::thread accepting;
  bool started = false;

  std::atomic<bool> stopping{false};
  std::mutex one_stop;  // one stop at a time
  std::mutex m;
  std::condition_variable changed;
  std::size_t running = 0;
  std::list<std::thread> threads;  // running
  std::list<std::thread> ended;    // to be joined
};

std::string header_value(const ServerRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (equals_nocase(key, name)) return value;
  }
  return std::string();
}

bool has_header(const ServerRequest& request, std::string_view name) {
  for (const auto& header : request.headers) {
    if (equals_nocase(header.first, name)) return true;
  }
  return false;
}

std::string query_value(const ServerRequest& request, std::string_view name) {
  std::string_view rest = request.query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      if (eq == std::string_view::npos) return std::string();
      std::string value(pair.substr(eq + 1));
      for (char& ch : value) {
        if (ch == '+') ch = ' ';
      }
      return percent_decode(value);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::string();
}

bool has_body(const ServerRequest& request) {
  if (has_header(request, "Transfer-Encoding")) return true;
  const std::string length = header_value(request, "Content-Length");
  return !length.empty() && length.find_first_not_of('0') != std::string::npos;
}

ServerResponse text_response(int status, std::string text) {
  ServerResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  response.text = std::move(text);
  return response;
}

ServerResponse file_response(int status, std::shared_ptr<const FileReader> file,
                           std::string content_type) {
  ServerResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", std::move(content_type));
  response.length = file->size();
  response.file = std::move(file);
  return response;
}

ServerResponse answer_and_close(int status, std::string text) {
  ServerResponse response = text_response(status, std::move(text));
  response.close = true;
  return response;
}

Result<std::string> read_body(RequestBody& body, std::size_t limit) {
  const Error too_large{"request body too large", ErrorKind::bad_argument};
  const Error unreadable{"request body unreadable", ErrorKind::network};
  if (body.taken) return unreadable;
  body.taken = true;
  if (!body.announced) return std::string();
  const auto& fields = body.parser.get();
  const auto coding = fields.find(http::field::transfer_encoding);
  if (coding != fields.end()) {
    if (!equals_nocase(std::string_view(coding->value().data(), coding->value().size()), "chunked"))
      return unreadable;
  } else {
    const auto text = fields[http::field::content_length];
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (ec == std::errc::result_out_of_range) return too_large;
    if (ec != std::errc() || end != text.data() + text.size()) return unreadable;
    if (length > limit) return too_large;
  }
  if (equals_nocase(std::string_view(fields[http::field::expect].data(), fields[http::field::expect].size()),
                "100-continue")) {
    static const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!write_all(body.connection, {net::buffer(go_on)})) return unreadable;
  }
  body.parser.body_limit(static_cast<std::uint64_t>(limit));
  const auto [ec, n] = within(body.connection, kReadWrite,
                              [&](auto& s, auto& e) { return http::read(s, body.buffer, body.parser, e); });
  if (ec == http::error::body_limit) return too_large;
  if (ec) return unreadable;
  body.complete = true;
  return std::move(body.parser.get().body());
}

namespace {

// The answer's head as it goes on the wire.
std::string head_bytes(http::response<http::empty_body>& head) {
  http::response_serializer<http::empty_body> serializer(head);
  serializer.split(true);
  std::string out;
  beast::error_code ec;
  while (!ec && !serializer.is_header_done()) {
    serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
      out += beast::buffers_to_string(buffers);
      serializer.consume(net::buffer_size(buffers));
    });
  }
  return out;
}

// Writes the answer; false when the connection broke off (or a file could not be read),
// and it must be closed.
bool write_response(Connection& c, ServerResponse& response, bool keep_alive, bool head_only) {
  http::response<http::empty_body> head;
  head.version(11);
  head.result(static_cast<unsigned>(response.status));
  for (const auto& [name, value] : response.headers) head.insert(name, value);
  const bool chunked = static_cast<bool>(response.next_chunk);
  if (chunked) {
    head.chunked(true);
  } else {
    head.content_length(response.file ? response.length : response.text.size());
  }
  head.keep_alive(keep_alive);
  const std::string head_text = head_bytes(head);

  if (head_only) return write_all(c, {net::buffer(head_text)});
  if (chunked) {
    if (!write_all(c, {net::buffer(head_text)})) return false;
    std::string chunk;
    for (;;) {
      chunk.clear();
      const bool more = response.next_chunk(chunk);
      if (!more) break;
      if (chunk.empty()) continue;
      char size[20];
      const auto end = std::to_chars(size, size + sizeof size - 2, chunk.size(), 16).ptr;
      const std::string line = std::string(size, end) + "\r\n";
      if (!write_all(c, {net::buffer(line), net::buffer(chunk), net::buffer("\r\n", 2)}))
        return false;
    }
    return write_all(c, {net::buffer("0\r\n\r\n", 5)});
  }
  if (!response.file) return write_all(c, {net::buffer(head_text), net::buffer(response.text)});

  // One piece in memory at a time; the head goes out with the first.
  std::unique_ptr<char[]> piece(new (std::nothrow) char[kBodyPiece]);
  if (!piece) return false;
  bool head_sent = false;
  for (std::uint64_t at = 0; at < response.length;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBodyPiece, response.length - at));
    auto n = response.file->read_at(response.from + at, piece.get(), want);
    if (!n || *n == 0) return false;
    std::vector<net::const_buffer> out;
    if (!head_sent) out.push_back(net::buffer(head_text));
    out.push_back(net::buffer(piece.get(), *n));
    if (!write_all(c, out)) return false;
    head_sent = true;
    at += *n;
  }
  return head_sent || write_all(c, {net::buffer(head_text)});
}

// Ends the connection. When the client may still be sending, it is told the answer is
// complete and what it sends is dropped for a moment before the socket closes.
void close_connection(Connection& c, bool unread) {
  beast::error_code ec;
  if (unread) {
    c.socket.shutdown(tcp::socket::shutdown_send, ec);
    const auto until = std::chrono::steady_clock::now() + kLinger;
    std::array<char, 16384> sink;
    while (std::chrono::steady_clock::now() < until) {
      const auto [error, n] = within(c, until - std::chrono::steady_clock::now(),
                                     [&](auto& s, auto& e) { return s.read_some(net::buffer(sink), e); });
      if (error) break;
    }
  }
  c.socket.close(ec);
}

ServerRequest request_of(const Parser& parser) {
  const auto& message = parser.get();
  ServerRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  const std::size_t mark = request.target.find('?');
  request.path = percent_decode(std::string_view(request.target).substr(0, mark));
  if (mark != std::string::npos) request.query = request.target.substr(mark + 1);
  for (const auto& field : message)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return request;
}

// Serves one connection's requests, one after another, until it closes, breaks off, idles
// too long or the listener stops.
void serve(HttpListener& l, Connection& c, const std::string& remote) {
  beast::flat_buffer buffer;
  bool unread = false;
  while (!l.stopping) {
    Parser parser;
    // No limit while the head is read (the handler sets its own); Beast takes an empty
    // limit for one below every length.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (l.head_limit > 0) parser.header_limit(static_cast<std::uint32_t>(l.head_limit));
    // A connection with nothing of a request yet is idle: its next request's head must
    // come within the idle time.
    const auto limit = buffer.size() == 0 ? kIdle : kReadWrite;
    const auto [error, n] =
        within(c, limit, [&](auto& s, auto& e) { return http::read_header(s, buffer, parser, e); });
    if (error) {
      if (error.category() == beast::error_code(http::error::bad_target).category() &&
          error != http::error::end_of_stream) {
        ServerResponse refused = answer_and_close(400, "request refused");
        write_response(c, refused, false, false);
        unread = true;
      }
      break;
    }
    ServerRequest request = request_of(parser);
    request.remote = remote;
    RequestBody body{c, buffer, parser, has_body(request)};
    body.complete = !body.announced;
    const bool read_only = request.method == "GET" || request.method == "HEAD" || request.method == "OPTIONS";
    ServerResponse response;
    if (read_only && body.announced) {
      response = answer_and_close(400, "request refused");
    } else {
      try {
        response = l.handler(request, body);
      } catch (...) {
        response = answer_and_close(500, "internal error");
      }
    }
    unread = !body.complete;
    const bool keep = parser.get().keep_alive() && !response.close && !unread && !l.stopping;
    if (!write_response(c, response, keep, request.method == "HEAD") || !keep) break;
  }
  close_connection(c, unread);
}

void release_peer(HttpListener& l, const std::string& remote) {
  if (auto p = l.peers.find(remote); p != l.peers.end() && --p->second == 0) l.peers.erase(p);
}

// Serves `socket` on a thread of its own, unless the listener stops or the peer already
// holds its share of the connections.
void hand_over(HttpListener& l, tcp::socket socket) {
  std::unique_lock<std::mutex> lock(l.m);
  if (l.stopping) return;
  beast::error_code peer_error;
  const auto peer = socket.remote_endpoint(peer_error);
  const std::string remote = peer_error ? std::string() : peer.address().to_string();
  const bool limited = l.per_address > 0 && !(l.loopback_unlimited && !peer_error && peer.address().is_loopback());
  // One peer may not take the connections every other one needs.
  if (limited && l.peers[remote] >= l.per_address) return;
  ++l.peers[remote];
  std::list<std::thread> ended;
  ended.splice(ended.end(), l.ended);
  l.threads.emplace_back();
  const auto slot = std::prev(l.threads.end());
  try {
    // The thread moves its own slot to `ended` under the lock, which is held here until
    // the slot holds the thread.
    *slot = std::thread([&l, slot, remote, socket = std::move(socket)]() mutable {
      {
        Connection c(std::move(socket), l.stopping);
        try {
          serve(l, c, remote);
        } catch (...) {
        }
      }
      std::lock_guard<std::mutex> done(l.m);
      release_peer(l, remote);
      l.ended.splice(l.ended.end(), l.threads, slot);
      --l.running;
      l.changed.notify_all();
    });
    ++l.running;
  } catch (...) {
    // No thread to be had: the connection is dropped (its socket closed with the thread's
    // function) rather than served here, where it would hold up the accepting.
    l.threads.erase(slot);
    release_peer(l, remote);
  }
  lock.unlock();
  for (std::thread& t : ended) t.join();
}

// Accepts connections until the listener stops, waiting for them with the system's poll
// like the connections' own sockets. At the cap it waits until a connection ends: new
// connections wait in the system's queue meanwhile.
void accept_connections(HttpListener& l) {
  const auto handle = static_cast<std::uintptr_t>(l.acceptor.native_handle());
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(l.m);
      l.changed.wait(lock, [&] { return l.stopping || l.running < l.cap; });
      if (l.stopping) return;
    }
    const SocketWait waited = wait_for_socket(handle, false, static_cast<int>(kStopCheck.count()));
    tcp::socket socket(l.context);
    beast::error_code ec;
    // Tried after a wait that timed out too, as a read is: a wait that missed a connection
    // arriving just before it began (Windows records a waiting connection once) costs
    // that connection no more than one slice.
    if (waited != SocketWait::failed) l.acceptor.accept(socket, ec);
    const bool gone = ec == net::error::would_block || ec == net::error::try_again;  // taken back
    if (waited == SocketWait::failed || (ec && !gone)) {
      // Out of descriptors, say: try again in a moment rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (ec) continue;
    // Each answer goes out at once: with Nagle's algorithm and the peer's delayed ACK a
    // small answer or the tail of a large one would wait 20-40 ms.
    socket.set_option(tcp::no_delay(true), ec);
    socket.non_blocking(true, ec);
    hand_over(l, std::move(socket));
  }
}

}  // namespace

namespace {

Result<std::shared_ptr<HttpListener>> bind_listener(int port, std::size_t connections,
                                                    const std::string& address) {
  const auto failed = [port, &address](const std::string& why) {
    return Error{"cannot bind " + address + ":" + std::to_string(port) + ": " + why, ErrorKind::network};
  };
  if (port < 0 || port > 65535) return failed("no such port");
  beast::error_code ec;
  const auto ip = net::ip::make_address_v4(address, ec);
  if (ec) return failed("no such address");
  auto l = std::make_shared<HttpListener>();
  l->cap = std::max<std::size_t>(connections, 1);
  const tcp::endpoint at(ip, static_cast<unsigned short>(port));
  l->acceptor.open(at.protocol(), ec);
  if (ec) return failed(ec.message());
  auto exclusive = make_address_exclusive(static_cast<std::uintptr_t>(l->acceptor.native_handle()));
  if (!exclusive) return failed(exclusive.error());
  l->acceptor.bind(at, ec);
  if (ec) return failed(ec.message());
  l->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return failed(ec.message());
  l->port = l->acceptor.local_endpoint(ec).port();
  if (ec) return failed(ec.message());
  l->acceptor.non_blocking(true, ec);
  if (ec) return failed(ec.message());
  return l;
}

}  // namespace

Result<std::shared_ptr<HttpListener>> bind_http_listener(int port, std::size_t connections) {
  return bind_listener(port, connections, "127.0.0.1");
}

Result<std::shared_ptr<HttpListener>> bind_open_listener(int port, std::size_t connections,
                                                         const OpenListenerOptions& options) {
  auto l = bind_listener(port, connections, options.address);
  if (!l) return l;
  (*l)->per_address = options.per_address;
  (*l)->head_limit = options.head_limit;
  (*l)->loopback_unlimited = options.loopback_unlimited;
  return l;
}

int http_listener_port(const HttpListener& listener) { return listener.port; }

void start_http_listener(HttpListener& l, HttpHandler handler) {
  // Under the lock, so that a stop either comes first and nothing starts, or finds the
  // thread to wait for.
  std::lock_guard<std::mutex> lock(l.m);
  if (l.stopping || l.started) return;
  l.started = true;
  l.handler = std::move(handler);
  try {
    l.accepting = std::thread([&l] { accept_connections(l); });
  } catch (...) {
    // No thread to accept on: nothing is answered, and the stop has nothing to wait for.
  }
}

void stop_http_listener(HttpListener& l) {
  std::lock_guard<std::mutex> one(l.one_stop);
  {
    std::lock_guard<std::mutex> lock(l.m);
    l.stopping = true;
  }
  // Every connection sees the stop itself, and closes its own socket.
  l.changed.notify_all();
  if (l.accepting.joinable()) l.accepting.join();
  std::list<std::thread> ended;
  {
    std::unique_lock<std::mutex> lock(l.m);
    l.changed.wait(lock, [&] { return l.running == 0; });
    ended.splice(ended.end(), l.ended);
  }
  for (std::thread& t : ended) t.join();
  beast::error_code ec;
  l.acceptor.close(ec);
}

}  // namespace ml
