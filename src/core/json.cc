/*
 * Turns JSON text into a value and reads single fields from it. A scan bounds the nesting before
 * the library's parser builds anything, and the field readers look keys up through one shared
 * helper that gives null for a missing key.
 */
#include "core/json.h"

namespace ml {

namespace {

// The deepest nesting of arrays and objects in the text, stopping early once it
// passes `limit`. Brackets inside strings do not count.
size_t nesting_depth(std::string_view text, size_t limit) {
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skipping the escaped character keeps \" from ending the string, so a bracket after it is
      // still text.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 512, the 513th open level makes deepest 513 and ends the scan, which is
      // enough for the caller's comparison.
      if (++depth > deepest && (deepest = depth) > limit) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

Result<Json> parse_json_document(std::string_view text) {
  if (nesting_depth(text, kMaxJsonDepth) > kMaxJsonDepth)
    return Error{"[json.exception.parse_error] nesting deeper than " +
                     std::to_string(kMaxJsonDepth) + " levels",
                 ErrorKind::bad_document};
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Error{e.what(), ErrorKind::bad_document};
  }
}

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // The pointer leads into obj, so it holds only while obj lives and is not changed.
  return it == obj.end() ? nullptr : &*it;
}

std::string text_or_empty(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<std::string> text_or_absent(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::uint64_t count_or_zero(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  // The parser stores whole numbers without a sign as unsigned; -1 and 2.0 have other types and
  // give 0.
  return v && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
}

}  // namespace ml
