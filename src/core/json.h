#pragma once
// The JSON value of the command bridge and the events: object keys stay in the
// order in which they were written, so records with a fixed key order keep it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ml {

using Json = nlohmann::ordered_json;

// Documents from outside (server answers, cached copies) never nest deeper than this.
// Copying, writing out and destroying a value recurse once per level, so an unbounded
// depth would let a hostile document overflow the stack.
inline constexpr size_t kMaxJsonDepth = 512;

// One JSON value of any kind with only whitespace around it, or the reader's
// description of why the text is not one (a depth beyond kMaxJsonDepth included).
Result<Json> parse_json_document(std::string_view text);

// Lenient readers of server documents: a missing or mistyped field reads as its
// default, and a value that is not an object has no fields.
const Json* member(const Json& obj, std::string_view key);
std::string text_or_empty(const Json& obj, std::string_view key);
std::optional<std::string> text_or_absent(const Json& obj, std::string_view key);
// A non-negative integer, else 0.
std::uint64_t count_or_zero(const Json& obj, std::string_view key);

}  // namespace ml
