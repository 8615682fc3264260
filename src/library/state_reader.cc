// The strict reader of "state.json": JSON events go straight into the records, with
// no document tree in between. Every rule is checked as the events arrive, and the
// first flaw stops the parse; the caller then starts from the empty record.
#include <cstdint>
#include <exception>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/files.h"
#include "library/library.h"
#include "library/record_fields.h"
#include "library/strict_json.h"

namespace ml {
namespace {

using record::Table;
using record::Want;
using record::field_target;
using record::table_of;

struct Slot {
  Want want = Want::None;
  void* target = nullptr;
};

// Far deeper than any record (seven levels) needs; bounds the memory a hostile file takes.
constexpr std::size_t kMaxDepth = 512;

// One open object or array.
struct Frame {
  enum Kind : std::uint8_t { RecordObject, RecordArray, Map, List, SkipObject, SkipArray } kind;
  Want of;                    // the record, map or list this frame fills
  void* target;               // the struct, map or vector
  std::uint32_t index = 0;    // elements seen (arrays)
  std::uint32_t seen = 0;     // fields seen, one bit each (record objects)
  Slot next;                  // where the value after the last key goes (objects)
  std::set<std::string, std::less<>> other_keys;  // keys no table lists, for duplicates
};

class StateHandler {
 public:
  explicit StateHandler(Local& out) : out_(out) { stack_.reserve(16); }

  bool null() {
    Slot s = take();
    if (s.want == Want::OptText) {
      static_cast<std::optional<std::string>*>(s.target)->reset();
      return true;
    }
    return s.want == Want::Skip;
  }
  bool boolean(bool) { return take().want == Want::Skip; }
  // Signed numbers, fractions, exponents and numbers past 64 bits: never an integer field.
  bool number_other() { return take().want == Want::Skip; }
  bool number_unsigned(std::uint64_t v) {
    Slot s = take();
    switch (s.want) {
      case Want::U32:
        if (v > std::numeric_limits<std::uint32_t>::max()) return false;
        *static_cast<std::uint32_t*>(s.target) = static_cast<std::uint32_t>(v);
        return true;
      case Want::U64: *static_cast<std::uint64_t*>(s.target) = v; return true;
      case Want::Skip: return true;
      default: return false;
    }
  }
  bool string(std::string_view v) {
    Slot s = take();
    switch (s.want) {
      case Want::Text: static_cast<std::string*>(s.target)->assign(v); return true;
      case Want::OptText: static_cast<std::optional<std::string>*>(s.target)->emplace(v); return true;
      case Want::Skip: return true;
      default: return false;
    }
  }
  bool start_object() {
    Slot s = take();
    switch (s.want) {
      case Want::Local: case Want::Book: case Want::Chapter:
        return push(Frame::RecordObject, s);
      case Want::ExtMap: case Want::BookMap: case Want::ChapterMap:
        return push(Frame::Map, s);
      case Want::Skip: return push(Frame::SkipObject, s);
      default: return false;
    }
  }
  bool start_array() {
    Slot s = take();
    switch (s.want) {
      case Want::Local: case Want::Book: case Want::Chapter:
      case Want::FileEntry: case Want::ExtEntry:
        return push(Frame::RecordArray, s);
      case Want::FileList: return push(Frame::List, s);
      case Want::Skip: return push(Frame::SkipArray, s);
      default: return false;
    }
  }

  bool key(std::string_view k) {
    Frame& f = stack_.back();
    switch (f.kind) {
      case Frame::RecordObject: {
        Table t = table_of(f.of);
        for (std::uint32_t i = 0; i < t.count; ++i) {
          if (k != t.fields[i].name) continue;
          if (f.seen & (1u << i)) return false;
          f.seen |= 1u << i;
          f.next = {t.fields[i].want, field_target(f.of, f.target, i)};
          return true;
        }
        f.next = {Want::Skip, nullptr};
        return f.other_keys.emplace(k).second;
      }
      case Frame::SkipObject:
        f.next = {Want::Skip, nullptr};
        return f.other_keys.emplace(k).second;
      case Frame::Map: return map_key(f, k);
      default: return false;
    }
  }

  bool end_object() {
    Frame& f = stack_.back();
    if (f.kind == Frame::RecordObject) {
      Table t = table_of(f.of);
      for (std::uint32_t i = 0; i < t.count; ++i)
        if (t.fields[i].required && !(f.seen & (1u << i))) return false;
    }
    stack_.pop_back();
    return true;
  }
  bool end_array() {
    Frame& f = stack_.back();
    // The array form of a record holds exactly one value per field, in table order.
    if (f.kind == Frame::RecordArray && f.index != table_of(f.of).count) return false;
    stack_.pop_back();
    return true;
  }

 private:
  bool push(Frame::Kind kind, Slot s) {
    if (stack_.size() >= kMaxDepth) return false;
    Frame& f = stack_.emplace_back();
    f.kind = kind;
    f.of = s.want;
    f.target = s.target;
    return true;
  }

  bool map_key(Frame& f, std::string_view k) {
    switch (f.of) {
      case Want::ExtMap: {
        auto& map = *static_cast<std::map<std::string, ExtEntry>*>(f.target);
        auto [it, fresh] = map.try_emplace(std::string(k));
        f.next = {Want::ExtEntry, &it->second};
        return fresh;
      }
      case Want::BookMap: {
        auto& map = *static_cast<std::map<std::string, LocalBook>*>(f.target);
        auto [it, fresh] = map.try_emplace(std::string(k));
        f.next = {Want::Book, &it->second};
        return fresh;
      }
      case Want::ChapterMap: {
        auto& map = *static_cast<std::map<std::string, LocalChapter>*>(f.target);
        auto [it, fresh] = map.try_emplace(std::string(k));
        f.next = {Want::Chapter, &it->second};
        return fresh;
      }
      default: return false;
    }
  }

  // The place of the value that begins now; for arrays it also counts the element.
  Slot take() {
    if (stack_.empty()) {
      if (root_taken_) return {};
      root_taken_ = true;
      return {Want::Local, &out_};
    }
    Frame& f = stack_.back();
    switch (f.kind) {
      case Frame::RecordObject: case Frame::Map: case Frame::SkipObject: {
        Slot s = f.next;
        f.next = {};
        return s;
      }
      case Frame::RecordArray: {
        Table t = table_of(f.of);
        if (f.index >= t.count) return {};
        std::uint32_t i = f.index++;
        return {t.fields[i].want, field_target(f.of, f.target, i)};
      }
      case Frame::List: {
        ++f.index;
        return {Want::FileEntry, &static_cast<std::vector<FileEntry>*>(f.target)->emplace_back()};
      }
      case Frame::SkipArray: ++f.index; return {Want::Skip, nullptr};
    }
    return {};
  }

  Local& out_;
  std::vector<Frame> stack_;
  bool root_taken_ = false;
};

}  // namespace

std::optional<Local> parse_library(std::string_view bytes) {
  try {
    Local local;
    StateHandler sax(local);
    if (!strict_json::parse(bytes, sax)) return std::nullopt;
    return local;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Local load_library(const std::filesystem::path& state_file) {
  auto bytes = read_whole_file(state_file);
  if (!bytes) return Local{};
  auto local = parse_library(*bytes);
  return local ? std::move(*local) : Local{};
}

}  // namespace ml
