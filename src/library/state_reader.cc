// The strict reader of "state.json": JSON events go straight into the records, with
// no document tree in between. Every rule is checked as the events arrive, and the
// first flaw stops the parse; the caller then starts from the empty record.
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/files.h"
#include "library/library.h"
#include "library/record_fields.h"
#include "library/strict_json.h"

namespace ml {
namespace {

using record::Form;
using record::Record;

// A value under a key no table lists: read to its end, checked as JSON, and dropped.
struct Skip {};
Skip skipped;

// Where a value goes: one object of one of the types T, or nowhere (nothing may come
// there). The type travels with the pointer and is only ever set from it, so a value
// of the wrong kind is refused by the type of its place. A tag and a pointer rather
// than a std::variant: the reader passes one per value, and this stays in registers.
template <class... T>
class AnyPlace {
 public:
  AnyPlace() = default;
  template <class U>
    requires(std::is_same_v<U, T> || ...)
  AnyPlace(U* at) : kind_(kind_of<U>()), at_(at) {}

  // The object when the place holds a U, else nullptr.
  template <class U>
  U* get() const {
    return kind_ == kind_of<U>() ? static_cast<U*>(at_) : nullptr;
  }

  // f(U*) with the object of the place, or f((void*)nullptr) for nowhere.
  template <std::size_t I = 0, class F>
  auto visit(F&& f) const {
    if constexpr (I < sizeof...(T)) {
      using U = std::tuple_element_t<I, std::tuple<T...>>;
      if (kind_ == I + 1) return f(static_cast<U*>(at_));
      return visit<I + 1>(f);
    } else {
      return f(static_cast<void*>(nullptr));
    }
  }

 private:
  template <class U>
  static constexpr std::uint8_t kind_of() {
    std::uint8_t kind = 0, i = 0;
    ((++i, kind = std::is_same_v<U, T> ? i : kind), ...);
    return kind;
  }

  std::uint8_t kind_ = 0;  // 0 for nowhere, else 1 + the index of the type in T
  void* at_ = nullptr;
};

// Everything a value of the state file may fill; a field of another type does not
// compile. The most frequent first, as visit() tries them in this order.
using Place = AnyPlace<FileEntry, std::vector<FileEntry>, std::string, std::uint64_t,
                       std::uint32_t, std::optional<std::string>, Skip, LocalChapter, LocalBook,
                       Local, ExtEntry, std::map<std::string, ExtEntry>,
                       std::map<std::string, LocalBook>, std::map<std::string, LocalChapter>>;

// The type of the object behind a place's pointer; void for nowhere.
template <class P>
using Pointee = std::remove_pointer_t<P>;

// Far deeper than any record (seven levels) needs; bounds the memory a hostile file takes.
constexpr std::size_t kMaxDepth = 512;

// One open object or array.
struct Frame {
  Place fills;                // the record, map or list of this frame, or Skip
  bool object = false;        // {…} rather than […]
  std::uint32_t index = 0;    // elements seen (arrays)
  std::uint32_t seen = 0;     // fields seen, one bit each (record objects)
  Place next;                 // where the value after the last key goes (objects)
  std::set<std::string, std::less<>> other_keys;  // keys no table lists, for duplicates
};

class StateHandler {
 public:
  explicit StateHandler(Local& out) : out_(out) { stack_.reserve(16); }

  bool null() {
    const Place p = take();
    if (auto* s = p.get<std::optional<std::string>>()) {
      s->reset();
      return true;
    }
    return p.get<Skip>() != nullptr;
  }
  bool boolean(bool) { return take().get<Skip>() != nullptr; }
  // Signed numbers, fractions, exponents and numbers past 64 bits: never an integer field.
  bool number_other() { return take().get<Skip>() != nullptr; }
  bool number_unsigned(std::uint64_t v) {
    const Place p = take();
    if (auto* n = p.get<std::uint64_t>()) {
      *n = v;
      return true;
    }
    if (auto* n = p.get<std::uint32_t>()) {
      if (v > std::numeric_limits<std::uint32_t>::max()) return false;
      *n = static_cast<std::uint32_t>(v);
      return true;
    }
    return p.get<Skip>() != nullptr;
  }
  bool string(std::string_view v) {
    const Place p = take();
    if (auto* s = p.get<std::string>()) {
      s->assign(v);
      return true;
    }
    if (auto* s = p.get<std::optional<std::string>>()) {
      s->emplace(v);
      return true;
    }
    return p.get<Skip>() != nullptr;
  }
  // An object: a record written as one, a map, or a skipped value.
  bool start_object() {
    const Place p = take();
    return p.visit([&](auto* at) {
      using V = Pointee<decltype(at)>;
      if constexpr (std::is_same_v<V, Skip> || record::is_record_map<V>) return push(p, true);
      else if constexpr (Record<V>) return record::Fields<V>::form == Form::object && push(p, true);
      else return false;
    });
  }
  // An array: a record in its array form, a list, or a skipped value.
  bool start_array() {
    const Place p = take();
    return p.visit([&](auto* at) {
      using V = Pointee<decltype(at)>;
      if constexpr (std::is_same_v<V, Skip> || Record<V> || record::is_record_list<V>)
        return push(p, false);
      else return false;
    });
  }

  bool key(std::string_view k) {
    Frame& f = stack_.back();
    return f.fills.visit([&](auto* at) {
      using V = Pointee<decltype(at)>;
      if constexpr (Record<V>) {
        const int i = record::with_field_named<V>(k, [&](const auto& field) {
          f.next = &(at->*field.member);
        });
        if (i < 0) return skip_key(f, k);
        if (f.seen & (1u << i)) return false;
        f.seen |= 1u << i;
        return true;
      } else if constexpr (record::is_record_map<V>) {
        auto [it, fresh] = at->try_emplace(std::string(k));
        f.next = &it->second;
        return fresh;
      } else if constexpr (std::is_same_v<V, Skip>) {
        return skip_key(f, k);
      } else {
        return false;
      }
    });
  }

  bool end_object() {
    const Frame& f = stack_.back();
    const bool complete = f.fills.visit([&](auto* at) {
      using V = Pointee<decltype(at)>;
      if constexpr (Record<V>) {
        constexpr std::uint32_t required = record::required_bits<V>();
        return (f.seen & required) == required;
      } else {
        return true;
      }
    });
    stack_.pop_back();
    return complete;
  }
  bool end_array() {
    const Frame& f = stack_.back();
    // The array form of a record holds exactly one value per field, in table order.
    const bool complete = f.fills.visit([&](auto* at) {
      using V = Pointee<decltype(at)>;
      if constexpr (Record<V>) return f.index == record::field_count<V>;
      else return true;
    });
    stack_.pop_back();
    return complete;
  }

 private:
  bool push(Place fills, bool object) {
    if (stack_.size() >= kMaxDepth) return false;
    Frame& f = stack_.emplace_back();
    f.fills = fills;
    f.object = object;
    return true;
  }

  static bool skip_key(Frame& f, std::string_view k) {
    f.next = &skipped;
    return f.other_keys.emplace(k).second;
  }

  // The place of the value that begins now; for arrays it also counts the element.
  Place take() {
    if (stack_.empty()) {
      if (root_taken_) return {};
      root_taken_ = true;
      return &out_;
    }
    Frame& f = stack_.back();
    if (f.object) return std::exchange(f.next, Place{});
    return f.fills.visit([&](auto* at) -> Place {
      using V = Pointee<decltype(at)>;
      if constexpr (Record<V>) {
        Place field_place;
        if (record::with_field_at<V>(f.index, [&](const auto& field) { field_place = &(at->*field.member); }))
          ++f.index;
        return field_place;
      } else if constexpr (record::is_record_list<V>) {
        ++f.index;
        return &at->emplace_back();
      } else if constexpr (std::is_same_v<V, Skip>) {
        ++f.index;
        return at;
      } else {
        return {};
      }
    });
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
