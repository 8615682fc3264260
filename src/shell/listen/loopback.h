#pragma once
// What the listeners of the shells share beyond HTTP itself (http_server.h): the
// per-process token that guards the loopback ones, and the router's answers as HTTP
// answers, byte ranges included.
#include <string>

#include "core/result.h"
#include "serve/serve.h"
#include "shell/listen/http_server.h"

namespace ml {

// 64 lower-case hex digits from the system's random source.
Result<std::string> make_token();

// Compares in time that does not depend on where the two differ.
bool same_token(const std::string& given, const std::string& token);

// The router's answer as it goes out: its status and headers (but Content-Length, which
// the body's own length decides; Content-Type "application/octet-stream" when it names
// none), and its text, or its open file sent whole in pieces.
ServerResponse router_answer(SchemeResponse response);

// `res`, a router's answer turned into an HTTP answer, cut to the byte range that `req`
// asks for the way media players expect, when it is a whole file (200 with a file; any
// other answer is left as it is). "Accept-Ranges: bytes" always; no Range header, or a
// unit other than bytes, gets the whole file; one range gets 206 with its Content-Range
// (several get the one range covering them all, so an answer is never larger than the
// file, however often a range is repeated); a range the file cannot give gets 416 with
// "Content-Range: bytes */<size>" and no body.
ServerResponse answer_range(const ServerRequest& req, ServerResponse res);

}  // namespace ml
