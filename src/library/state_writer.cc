// The writer of "state.json": compact JSON, each record's keys in their fixed order,
// every key present (null for an absent optional), maps in byte order of their keys,
// non-ASCII text as itself and only the escapes JSON requires.
#include <charconv>
#include <string>

#include "core/files.h"
#include "core/text.h"
#include "library/library.h"
#include "library/strict_json.h"

namespace ml {
namespace {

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

  void file_entries(const std::vector<FileEntry>& files) {
    out.push_back('[');
    bool first = true;
    for (const FileEntry& f : files) {
      if (!first) out.push_back(',');
      first = false;
      out.push_back('[');
      text(f.path);
      out.push_back(',');
      number(f.size);
      out.push_back(',');
      text(f.hash);
      out.push_back(']');
    }
    out.push_back(']');
  }

  void chapter(const LocalChapter& c) {
    raw("{\"n\":");
    number(c.n);
    raw(",\"title\":");
    text(c.title);
    raw(",\"label\":");
    text(c.label);
    raw(",\"hash\":");
    text(c.hash);
    raw(",\"updated\":");
    opt_text(c.updated);
    raw(",\"size\":");
    number(c.size);
    raw(",\"files\":");
    file_entries(c.files);
    out.push_back('}');
  }

  void book(const LocalBook& b) {
    raw("{\"id\":");
    text(b.id);
    raw(",\"title\":");
    text(b.title);
    raw(",\"class_n\":");
    number(b.class_n);
    raw(",\"class_label\":");
    text(b.class_label);
    raw(",\"cover\":");
    opt_text(b.cover);
    raw(",\"color\":");
    opt_text(b.color);
    raw(",\"downloaded_at\":");
    text(b.downloaded_at);
    raw(",\"chapters\":{");
    bool first = true;
    for (const auto& [k, c] : b.chapters) {
      if (!first) out.push_back(',');
      first = false;
      text(k);
      out.push_back(':');
      chapter(c);
    }
    raw("}}");
  }

 private:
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
        const int n = strict_json::detail::utf8_sequence(bytes + i, bytes + s.size());
        if (n == 0) {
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
  w.raw("{\"server\":");
  w.opt_text(local.server);
  w.raw(",\"shared_hash\":");
  w.opt_text(local.shared_hash);
  w.raw(",\"shared_files\":");
  w.file_entries(local.shared_files);
  w.raw(",\"ext\":{");
  bool first = true;
  for (const auto& [url, e] : local.ext) {
    if (!first) w.out.push_back(',');
    first = false;
    w.text(url);
    w.out.push_back(':');
    w.out.push_back('[');
    w.number(e.size);
    w.out.push_back(',');
    w.text(e.hash);
    w.out.push_back(']');
  }
  w.raw("},\"books\":{");
  first = true;
  for (const auto& [id, b] : local.books) {
    if (!first) w.out.push_back(',');
    first = false;
    w.text(id);
    w.out.push_back(':');
    w.book(b);
  }
  w.raw("}}");
  return std::move(w.out);
}

Status save_library(const std::filesystem::path& data_dir, const Local& local) {
  std::string bytes;
  try {
    bytes = serialize_library(local);
  } catch (const std::exception& e) {  // only an allocation can fail here
    return Error{e.what()};
  }
  return write_file_atomic(data_dir / "state.json", data_dir / "state.json.tmp", bytes,
                           /*durable=*/true);
}

}  // namespace ml
