#pragma once
// The one description of the library record's fields: for each record, its keys in
// their written order, what each holds, whether the file must have it and whether the
// page sees it. The strict reader, the writer and the `library` view all walk these
// tables, so a field added here is read, written and shown alike.
#include <cstdint>
#include <iterator>

#include "library/library.h"

namespace ml::record {

// What a value is meant to be, and where it goes.
enum class Want : std::uint8_t {
  Local, Book, Chapter, FileEntry, ExtEntry,  // records (FileEntry, ExtEntry: arrays only)
  ExtMap, BookMap, ChapterMap,                // objects keyed by URL, book id, chapter key
  FileList,                                   // arrays of FileEntry
  Text, OptText, U32, U64,                    // leaves
  Skip,                                       // a value under a key no table lists
  None,                                       // nothing may come here
};

struct Field {
  const char* name;
  Want want;
  bool required;
  bool in_view;  // part of the book or chapter that the `library` command answers
};

inline constexpr Field kLocalFields[] = {
    {"server", Want::OptText, false, false},
    {"shared_hash", Want::OptText, false, false},
    {"shared_files", Want::FileList, true, false},
    {"ext", Want::ExtMap, true, false},
    {"books", Want::BookMap, true, false},
};
inline constexpr Field kBookFields[] = {
    {"id", Want::Text, true, true},
    {"title", Want::Text, true, true},
    {"class_n", Want::U32, true, true},
    {"class_label", Want::Text, true, true},
    {"cover", Want::OptText, false, true},
    {"color", Want::OptText, false, true},
    {"downloaded_at", Want::Text, true, true},
    {"chapters", Want::ChapterMap, true, false},  // the view lists them with their keys
};
inline constexpr Field kChapterFields[] = {
    {"n", Want::U32, true, true},
    {"title", Want::Text, true, true},
    {"label", Want::Text, true, true},
    {"hash", Want::Text, true, true},
    {"updated", Want::OptText, false, true},
    {"size", Want::U64, true, true},
    {"files", Want::FileList, true, false},
};
inline constexpr Field kFileEntryFields[] = {
    {"path", Want::Text, true, false}, {"size", Want::U64, true, false}, {"hash", Want::Text, true, false}};
inline constexpr Field kExtEntryFields[] = {{"size", Want::U64, true, false},
                                            {"hash", Want::Text, true, false}};

struct Table {
  const Field* fields = nullptr;
  std::uint32_t count = 0;
  const Field* begin() const { return fields; }
  const Field* end() const { return fields + count; }
};

inline Table table_of(Want w) {
  switch (w) {
    case Want::Local: return {kLocalFields, std::size(kLocalFields)};
    case Want::Book: return {kBookFields, std::size(kBookFields)};
    case Want::Chapter: return {kChapterFields, std::size(kChapterFields)};
    case Want::FileEntry: return {kFileEntryFields, std::size(kFileEntryFields)};
    case Want::ExtEntry: return {kExtEntryFields, std::size(kExtEntryFields)};
    default: return {};
  }
}

// Where field `i` of a record lives in its struct, in the order of its table.
inline void* field_target(Want record, void* obj, std::uint32_t i) {
  switch (record) {
    case Want::Local: {
      auto* l = static_cast<Local*>(obj);
      void* t[] = {&l->server, &l->shared_hash, &l->shared_files, &l->ext, &l->books};
      static_assert(std::size(t) == std::size(kLocalFields));
      return t[i];
    }
    case Want::Book: {
      auto* b = static_cast<LocalBook*>(obj);
      void* t[] = {&b->id,    &b->title, &b->class_n,       &b->class_label,
                   &b->cover, &b->color, &b->downloaded_at, &b->chapters};
      static_assert(std::size(t) == std::size(kBookFields));
      return t[i];
    }
    case Want::Chapter: {
      auto* c = static_cast<LocalChapter*>(obj);
      void* t[] = {&c->n, &c->title, &c->label, &c->hash, &c->updated, &c->size, &c->files};
      static_assert(std::size(t) == std::size(kChapterFields));
      return t[i];
    }
    case Want::FileEntry: {
      auto* f = static_cast<FileEntry*>(obj);
      void* t[] = {&f->path, &f->size, &f->hash};
      static_assert(std::size(t) == std::size(kFileEntryFields));
      return t[i];
    }
    case Want::ExtEntry: {
      auto* e = static_cast<ExtEntry*>(obj);
      void* t[] = {&e->size, &e->hash};
      static_assert(std::size(t) == std::size(kExtEntryFields));
      return t[i];
    }
    default: return nullptr;
  }
}

inline const void* field_target(Want record, const void* obj, std::uint32_t i) {
  return field_target(record, const_cast<void*>(obj), i);
}

}  // namespace ml::record
