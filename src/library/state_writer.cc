// The writer of "state.json": compact JSON, each record's keys in their table's order,
// every key present (null for an absent optional), maps in byte order of their keys,
// non-ASCII text as itself and only the escapes JSON requires.
#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "library/library.h"
#include "library/record_fields.h"
#include "library/strict_json.h"

namespace ml {
namespace {

using record::Form;
using record::Record;

class Writer {
 public:
  std::string out;

  void value(const std::string& s) {
    // Text that is not UTF-8 could never be read back; it is written repaired instead.
    if (!escaped(s)) escaped(utf8_lossy(s));
  }

  void value(const std::optional<std::string>& s) {
    if (s) value(*s);
    else out.append("null");
  }

  void value(std::uint32_t v) { number(v); }
  void value(std::uint64_t v) { number(v); }

  // {"key":value,...} with every field present, an absent optional as null; or, for
  // the small records, [value,...].
  template <Record R>
  void value(const R& r) {
    constexpr bool object = record::Fields<R>::form == Form::object;
    out.push_back(object ? '{' : '[');
    bool first = true;
    record::for_each_field<R>([&](const auto& f) {
      if (!first) out.push_back(',');
      first = false;
      if constexpr (object) {
        out.push_back('"');
        out.append(f.name);
        out.append("\":");
      }
      value(r.*f.member);
    });
    out.push_back(object ? '}' : ']');
  }

  template <Record R>
  void value(const std::vector<R>& list) {
    out.push_back('[');
    bool first = true;
    for (const R& r : list) {
      if (!first) out.push_back(',');
      first = false;
      value(r);
    }
    out.push_back(']');
  }

  // Keys in byte order, as the map keeps them.
  template <Record R>
  void value(const std::map<std::string, R>& m) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, v] : m) {
      if (!first) out.push_back(',');
      first = false;
      value(key);
      out.push_back(':');
      value(v);
    }
    out.push_back('}');
  }

 private:
  void number(std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }

  // Writes `s` as a JSON string; false (and nothing written) when `s` is not UTF-8.
  bool escaped(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t mark = out.size();
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size(); ++i) {
      i += strict_json::detail::plain_ascii_run(s.data() + i, s.data() + s.size());
      if (i >= s.size()) break;
      const unsigned char c = bytes[i];
      if (c >= 0x80) {
        const int n = utf8_sequence(bytes + i, bytes + s.size());
        if (n < 0) {
          out.resize(mark);
          return false;
        }
        i += static_cast<std::size_t>(n) - 1;
        continue;
      }
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out.append(s.data() + run, i - run);
      run = i + 1;
      if (const char letter = strict_json::detail::escape_letter(static_cast<char>(c))) {
        out.push_back('\\');
        out.push_back(letter);
      } else {
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
    return true;
  }
};

}  // namespace

std::string serialize_library(const Local& local) {
  Writer w;
  w.value(local);
  return std::move(w.out);
}

}  // namespace ml
