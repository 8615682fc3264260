#pragma once
// What the loopback listeners of the shells share beyond HTTP itself (http_server.h):
// the per-process token that guards them, and the router's answers as HTTP answers.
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

}  // namespace ml
