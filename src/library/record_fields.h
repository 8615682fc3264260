#pragma once
// The one description of the library record's fields: for each record, its keys in
// their written order, the member each fills, whether the file must have it and whether
// the page sees it. The strict reader, the writer and the `library` view all walk these
// tables, so a field added here is read, written and shown alike.
//
// Each field names its member by a pointer to member, so the tables are checked where
// they are written: a field of another record, a member of a type the reader cannot
// fill, a key listed twice or a list shown to the page does not compile.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "library/library.h"

namespace ml::record {

enum class Presence : std::uint8_t { optional, required };
enum class View : std::uint8_t { hidden, shown };  // shown: part of the `library` answer

// How a record is written: an object of its keys, or, for the small records that come
// by the thousand, an array of its values in table order. The reader takes both forms
// of an object record and only the array of an array record.
enum class Form : std::uint8_t { object, array };

template <class Record, class Member>
struct Field {
  using record_type = Record;
  using member_type = Member;
  std::string_view name;
  Member Record::*member;
  Presence presence;
  View view;
};
template <class R, class M>
Field(std::string_view, M R::*, Presence, View) -> Field<R, M>;

// Fields<R>::form and Fields<R>::list (a tuple of Field<R, …>) for each record R.
template <class R>
struct Fields;

inline constexpr Presence required = Presence::required, optional = Presence::optional;
inline constexpr View shown = View::shown, hidden = View::hidden;

template <>
struct Fields<Local> {
  static constexpr Form form = Form::object;
  static constexpr std::tuple list{
      Field{"server", &Local::server, optional, hidden},
      Field{"shared_hash", &Local::shared_hash, optional, hidden},
      Field{"shared_files", &Local::shared_files, required, hidden},
      Field{"ext", &Local::ext, required, hidden},
      Field{"books", &Local::books, required, hidden},
  };
};
template <>
struct Fields<LocalBook> {
  static constexpr Form form = Form::object;
  static constexpr std::tuple list{
      Field{"id", &LocalBook::id, required, shown},
      Field{"title", &LocalBook::title, required, shown},
      Field{"class_n", &LocalBook::class_n, required, shown},
      Field{"class_label", &LocalBook::class_label, required, shown},
      Field{"cover", &LocalBook::cover, optional, shown},
      Field{"color", &LocalBook::color, optional, shown},
      Field{"downloaded_at", &LocalBook::downloaded_at, required, shown},
      Field{"chapters", &LocalBook::chapters, required, hidden},  // the view lists them with their keys
  };
};
template <>
struct Fields<LocalChapter> {
  static constexpr Form form = Form::object;
  static constexpr std::tuple list{
      Field{"n", &LocalChapter::n, required, shown},
      Field{"title", &LocalChapter::title, required, shown},
      Field{"label", &LocalChapter::label, required, shown},
      Field{"hash", &LocalChapter::hash, required, shown},
      Field{"updated", &LocalChapter::updated, optional, shown},
      Field{"size", &LocalChapter::size, required, shown},
      Field{"files", &LocalChapter::files, required, hidden},
  };
};
template <>
struct Fields<FileEntry> {
  static constexpr Form form = Form::array;
  static constexpr std::tuple list{
      Field{"path", &FileEntry::path, required, hidden},
      Field{"size", &FileEntry::size, required, hidden},
      Field{"hash", &FileEntry::hash, required, hidden},
  };
};
template <>
struct Fields<ExtEntry> {
  static constexpr Form form = Form::array;
  static constexpr std::tuple list{
      Field{"size", &ExtEntry::size, required, hidden},
      Field{"hash", &ExtEntry::hash, required, hidden},
  };
};

template <class T>
concept Record = requires { Fields<T>::list; };

// The values a field may hold: a leaf, a record, a list of records, or records keyed
// by text (URL, book id, chapter key), kept in byte order of their keys.
template <class T>
concept Leaf = std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>> ||
               std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>;
template <class T>
inline constexpr bool is_record_list = false;
template <Record R>
inline constexpr bool is_record_list<std::vector<R>> = true;
template <class T>
inline constexpr bool is_record_map = false;
template <Record R>
inline constexpr bool is_record_map<std::map<std::string, R>> = true;

template <Record R>
inline constexpr std::size_t field_count =
    std::tuple_size_v<std::remove_const_t<decltype(Fields<R>::list)>>;

// Calls f(field) for each field of R, in table order.
template <Record R, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, Fields<R>::list);
}

// Calls f(field) for the field of R at `index`; false when R has no such field.
template <Record R, class F>
constexpr bool with_field_at(std::size_t index, F&& f) {
  std::size_t i = 0;
  return std::apply([&](const auto&... field) { return ((i++ == index && (f(field), true)) || ...); },
                    Fields<R>::list);
}

// Calls f(field) for the field of R named `name`; its index, or -1 when R has none.
template <Record R, class F>
constexpr int with_field_named(std::string_view name, F&& f) {
  int i = 0;
  const bool found = std::apply(
      [&](const auto&... field) { return ((field.name == name ? (f(field), true) : (++i, false)) || ...); },
      Fields<R>::list);
  return found ? i : -1;
}

// One bit per field of R, in table order, set for the fields a file must have.
template <Record R>
constexpr std::uint32_t required_bits() {
  std::uint32_t bits = 0, bit = 1;
  for_each_field<R>([&](const auto& f) {
    if (f.presence == Presence::required) bits |= bit;
    bit <<= 1;
  });
  return bits;
}

// The rules the reader and the view rely on; a table that breaks one does not compile.
template <Record R>
constexpr bool well_formed() {
  bool ok = field_count<R> <= 32;  // the reader keeps one bit per field seen
  std::string_view names[field_count<R>];
  std::size_t i = 0;
  for_each_field<R>([&](const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    using M = typename F::member_type;
    ok = ok && std::is_same_v<typename F::record_type, R>;
    ok = ok && (Leaf<M> || Record<M> || is_record_list<M> || is_record_map<M>);
    ok = ok && (f.view == View::hidden || Leaf<M>);  // lists and maps are shaped by the view
    for (std::size_t k = 0; k < i; ++k) ok = ok && names[k] != f.name;
    names[i++] = f.name;
  });
  return ok;
}
static_assert(well_formed<Local>() && well_formed<LocalBook>() && well_formed<LocalChapter>() &&
              well_formed<FileEntry>() && well_formed<ExtEntry>());

}  // namespace ml::record
