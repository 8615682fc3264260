#pragma once
// The rules that keep a path taken from outside (a server document, a URL, a chapter
// key, a request) inside the directory it is joined to.
#include <string_view>

namespace ml {

// True when `rel`, joined to a directory, cannot name anything outside it:
// not empty, no leading "/", no ".." segment, no "\\" (another separator on some
// systems), no NUL, and no drive or device prefix such as "C:".
bool is_confined_relative_path(std::string_view rel);

// True when a single name (a chapter key, say) can be joined as one directory level:
// not empty, not "." or "..", and free of "/", "\\", NUL and ':'.
bool is_safe_path_segment(std::string_view name);

}  // namespace ml
