// The writer of "state.json": compact JSON, each record's keys in their table's order,
// every key present (null for an absent optional), maps in byte order of their keys,
// non-ASCII text as itself and only the escapes JSON requires.
#include <charconv>
#include <string>

#include "core/text.h"
#include "library/library.h"
#include "library/record_fields.h"
#include "library/strict_json.h"

namespace ml {
namespace {

using record::Field;
using record::Want;
using record::field_target;
using record::table_of;

class Writer {
 public:
  std::string out;

  void raw(std::string_view s) { out.append(s); }

  void text(std::string_view s) {
    // Text that is not UTF-8 could never be read back; it is written repaired instead.
    if (!escaped(s)) escaped(utf8_lossy(s));
  }

  void opt_text(const std::optional<std::string>& s) {
    if (s) text(*s);
    else raw("null");
  }

  void number(std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }

  // Writes the value of kind `w` at `p`, records in their tables' order.
  void value(Want w, const void* p) {
    switch (w) {
      case Want::Text: text(*static_cast<const std::string*>(p)); break;
      case Want::OptText: opt_text(*static_cast<const std::optional<std::string>*>(p)); break;
      case Want::U32: number(*static_cast<const std::uint32_t*>(p)); break;
      case Want::U64: number(*static_cast<const std::uint64_t*>(p)); break;
      case Want::Local: case Want::Book: case Want::Chapter: record_object(w, p); break;
      case Want::FileEntry: case Want::ExtEntry: record_array(w, p); break;
      case Want::FileList: {
        out.push_back('[');
        bool first = true;
        for (const FileEntry& f : *static_cast<const std::vector<FileEntry>*>(p)) {
          if (!first) out.push_back(',');
          first = false;
          record_array(Want::FileEntry, &f);
        }
        out.push_back(']');
        break;
      }
      case Want::ExtMap: map(*static_cast<const std::map<std::string, ExtEntry>*>(p), Want::ExtEntry); break;
      case Want::BookMap: map(*static_cast<const std::map<std::string, LocalBook>*>(p), Want::Book); break;
      case Want::ChapterMap:
        map(*static_cast<const std::map<std::string, LocalChapter>*>(p), Want::Chapter);
        break;
      case Want::Skip: case Want::None: break;
    }
  }

 private:
  // {"key":value,...}: every field present, an absent optional as null.
  void record_object(Want w, const void* p) {
    out.push_back('{');
    std::uint32_t i = 0;
    for (const Field& f : table_of(w)) {
      if (i) out.push_back(',');
      out.push_back('"');
      out.append(f.name);
      out.append("\":");
      value(f.want, field_target(w, p, i++));
    }
    out.push_back('}');
  }

  // [value,...]: the compact form of the small records.
  void record_array(Want w, const void* p) {
    out.push_back('[');
    std::uint32_t i = 0;
    for (const Field& f : table_of(w)) {
      if (i) out.push_back(',');
      value(f.want, field_target(w, p, i++));
    }
    out.push_back(']');
  }

  template <class T>
  void map(const std::map<std::string, T>& m, Want of) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, v] : m) {
      if (!first) out.push_back(',');
      first = false;
      text(key);
      out.push_back(':');
      value(of, &v);
    }
    out.push_back('}');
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
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        default:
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
  w.value(Want::Local, &local);
  return std::move(w.out);
}

}  // namespace ml
