#pragma once
// What the loopback listeners of the shells share: the per-process token that guards
// them, file answers sent in pieces, and a stop that cannot be lost.
#include <httplib.h>

#include <atomic>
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

// Copies the router's headers into `res`, but for Content-Type, which it returns
// ("application/octet-stream" when there is none) for the body's setter to set, and
// Content-Length, which the body's own length decides.
std::string take_headers(httplib::Response& res, const SchemeResponse& response);

// httplib ignores a stop() that comes before its loop has started, and the loop would
// then wait for connections for ever; so the stop waits until the loop runs (or ended).
void stop_listener(httplib::Server& server, const std::atomic<bool>& ended);

}  // namespace ml
