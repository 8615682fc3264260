#pragma once
// What the loopback listeners of the shells share: the per-process token that guards
// them, file answers sent in pieces, and a stop that cannot be lost.
#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/files.h"
#include "core/result.h"
#include "serve/serve.h"

namespace ml {

// 64 lower-case hex digits from the system's random source.
Result<std::string> make_token();

// Compares in time that does not depend on where the two differ.
bool same_token(const std::string& given, const std::string& token);

// A file answer goes out with its length announced, one piece at a time as the socket
// takes it: a piece is read only when the previous one has been written, so each answer
// holds one piece however large the file. A read failure (the file cut short in place)
// ends the connection before the announced length, which the client sees as an error.
// httplib cuts the body to a request's byte range when one is left in the request.
void send_file(httplib::Response& res, std::shared_ptr<const FileReader> file,
               const std::string& content_type);
// The same for the `length` bytes of the file from `from` on, which must lie in it.
void send_file(httplib::Response& res, std::shared_ptr<const FileReader> file,
               const std::string& content_type, std::uint64_t from, std::uint64_t length);

// Binds `server` to 127.0.0.1:`port` (0: any free port) as every loopback listener is
// set up, and answers the port bound, or 0 when it cannot be bound. Each connection has
// a thread of its own, up to `connections` at once, so that an idle or slow connection
// never keeps another waiting; beyond that, new connections wait in the system's queue
// until one ends. A connection that sends no request for a couple of seconds is closed.
// Answers go out at once, without waiting to fill a packet. No other process can bind
// the same address while the listener holds it.
int bind_listener(httplib::Server& server, int port, std::size_t connections);

// Whether the request announces a body (a length above zero, or chunks).
bool has_body(const httplib::Request& req);

// Reads the body of a request whose handler took it unread, keeping at most `limit`
// bytes; a request without a length or chunks has none. An announced length over the
// limit is refused before a byte is read; chunks are read only up to the limit.
// Errors: ErrorKind::bad_argument, "request body too large"; ErrorKind::network, "request
// body unreadable" (cut short, or not the encoding it claims).
Result<std::string> read_body(const httplib::Request& req, const httplib::ContentReader& reader,
                              std::size_t limit);

// Answers `status` with `text` (plain text, not empty) and closes the connection once
// the answer is out. For a request whose body is left unread, so that nothing of it is
// ever taken for the next request, and no thread waits for the rest of it. Any byte
// range of the request is dropped: the text goes out whole.
void answer_and_close(const httplib::Request& req, httplib::Response& res, int status,
                      std::string text);

// For a listener's error handler. httplib answers a request it cannot read (its line, a
// header, its Range) before any route runs, and would then take the body left unread
// for the next request. Every route here reads a body or closes the connection itself,
// so an error answer still empty, to a request announcing a body, is one of httplib's:
// it goes out with the connection closed. True when it did.
bool close_unread_body(const httplib::Request& req, httplib::Response& res);

// httplib parses a Range header into `ranges` before routing and cuts any answer whose
// request still has some; a handler that answers ranges itself, or not at all, drops
// them. Sound because a handler's `const Request&` is the listener's own non-const
// request object.
void drop_ranges(const httplib::Request& req);

// Copies the router's headers into `res`, but for Content-Type, which it returns
// ("application/octet-stream" when there is none) for the body's setter to set, and
// Content-Length, which the body's own length decides.
std::string take_headers(httplib::Response& res, const SchemeResponse& response);

// httplib ignores a stop() that comes before its loop has started, and the loop would
// then wait for connections for ever; so the stop waits until the loop runs (or ended).
void stop_listener(httplib::Server& server, const std::atomic<bool>& ended);

}  // namespace ml
