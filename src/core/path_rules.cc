#include "core/path_rules.h"

namespace ml {

bool is_safe_path_segment(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0' || c == ':') return false;
  return true;
}

bool is_confined_relative_path(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  if (rel.size() >= 2 && rel[1] == ':') return false;  // drive prefix "C:"
  size_t start = 0;
  for (;;) {
    size_t end = rel.find('/', start);
    std::string_view seg = rel.substr(start, end == std::string_view::npos ? rel.npos : end - start);
    if (seg == "..") return false;
    for (char c : seg)
      if (c == '\\' || c == '\0') return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

}  // namespace ml
