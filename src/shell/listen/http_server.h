#pragma once
// The HTTP/1.1 server under every listener of the shells: the loopback ones (the browser
// mode's two origins, the window's media address) and the class server's, open to other
// computers. One request record and one response record, and a listener that hands every
// request to one handler.
//
// What every listener guarantees, whatever its handler does:
// - Each connection is served by a thread of its own, up to a given number at once, so
//   that an idle or slow connection never keeps another waiting; beyond that, new
//   connections wait in the system's queue until one ends. That thread alone reads and
//   writes the connection's socket, waiting for it with the system's poll; one more
//   thread accepts.
// - A connection gets a couple of seconds to send its next request's head, and a request
//   under way five seconds for each read and each write; then it is closed.
// - A request body is read only when the handler asks for it, with a limit. One left
//   unread closes the connection after the answer, so that nothing of it is ever taken
//   for the next request and no thread waits for the rest of it. A GET, HEAD or OPTIONS
//   request that announces a body is refused (400) without calling the handler, as is a
//   request that cannot be read (its line, a header).
// - A file answer goes out one piece at a time as the socket takes it, so each answer
//   holds one piece of at most kBodyPiece bytes however large the file.
// - Answers go out at once, without waiting to fill a packet; HEAD gets the head alone.
// - No other socket can bind the address while the listener holds it.
// - stop_http_listener ends every connection and waits for every thread, whenever it is
//   called after the bind, before or while the listener runs; a connection that waits for
//   its socket sees the stop within a twentieth of a second.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/result.h"

namespace ml {

struct ServerRequest {
  std::string method;  // as sent: "GET"
  std::string target;  // as sent: "/a%20b?x=1"
  std::string path;    // the target up to "?", percent-escapes decoded: "/a b"
  std::string query;   // after "?", as sent: "x=1"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string remote;  // the peer's address: "192.168.1.31"
};

// The value of the first header named `name` (any case), or "" when there is none.
std::string header_value(const ServerRequest& request, std::string_view name);
bool has_header(const ServerRequest& request, std::string_view name);
// The decoded value of the query's first parameter `name`, or "" when there is none.
std::string query_value(const ServerRequest& request, std::string_view name);

// Whether the request announces a body (a length above zero, or any transfer coding).
bool has_body(const ServerRequest& request);

struct ServerResponse {
  int status = 200;
  // Sent as they are; the listener adds Content-Length or Transfer-Encoding itself, and
  // Connection when it closes the connection.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body is one of: `text`; the bytes [from, from + length) of `file`, read in pieces
  // as they go out (a read failure ends the connection before the announced length,
  // which the client sees as an error); or, when `next_chunk` is set, chunks as it
  // produces them, until it returns false (it may wait for the next one).
  std::string text;
  std::shared_ptr<const FileReader> file;
  std::uint64_t from = 0;
  std::uint64_t length = 0;
  std::function<bool(std::string& chunk)> next_chunk;
  // Closes the connection once the answer is out.
  bool close = false;
};

// The answer `status` with `text` as its plain-text body.
ServerResponse text_response(int status, std::string text);
// The answer `status` with all of `file` as its body.
ServerResponse file_response(int status, std::shared_ptr<const FileReader> file,
                           std::string content_type);
// `status` with `text`, closing the connection once the answer is out: for a request
// whose body is left unread.
ServerResponse answer_and_close(int status, std::string text);

// The request body still in the connection, for the handler to read or leave.
struct RequestBody;

// Reads the request's body, keeping at most `limit` bytes; a request without a length
// or chunks has none. An announced length over the limit is refused before a byte is
// read; chunks are read only up to the limit. Once only.
// Errors: ErrorKind::bad_argument, "request body too large"; ErrorKind::network, "request
// body unreadable" (cut short, not the encoding it claims, or read before).
Result<std::string> read_body(RequestBody& body, std::size_t limit);

// Runs on the connection's own thread, and may wait; it must not throw.
using HttpHandler = std::function<ServerResponse(const ServerRequest&, RequestBody&)>;

struct HttpListener;

// Binds 127.0.0.1:`port` (0: any free port) for up to `connections` connections at
// once. Nothing is answered before start_http_listener.
// Error: ErrorKind::network, why the address could not be bound.
Result<std::shared_ptr<HttpListener>> bind_http_listener(int port, std::size_t connections);

// What a listener open to other computers adds to the above.
struct OpenListenerOptions {
  std::string address = "0.0.0.0";  // the IPv4 address to bind: every interface
  std::size_t per_address = 8;       // connections at once from one peer; more are closed
  std::size_t head_limit = 8192;     // the most bytes of a request's line and headers (400)
  bool loopback_unlimited = true;  // this computer's own clients (a bench) are not held to per_address
};

// Binds `options.address`:`port` like bind_http_listener, with the limits of `options`.
Result<std::shared_ptr<HttpListener>> bind_open_listener(int port, std::size_t connections,
                                                         const OpenListenerOptions& options);

int http_listener_port(const HttpListener& listener);

// Answers every request with `handler`, on the connections' threads. Once only; after a
// stop, nothing.
void start_http_listener(HttpListener& listener, HttpHandler handler);

// Stops accepting, closes every connection as soon as its handler (if one runs) returns,
// and waits for every thread. Safe to call more than once, and without a start.
void stop_http_listener(HttpListener& listener);

}  // namespace ml
