#pragma once
// The catalogue as typed records, read once from the server's document, and written
// back in the server's form. Reading is lenient: a missing or mistyped field reads as
// its default, and a part that is not what it should be (classes that are not a list,
// a book without chapters) is empty.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace ml {

struct ManifestChapter {
  std::string key;    // "" when not a string
  std::uint32_t n = 0;
  std::string label;
  std::string title;
  std::string hash;
  std::optional<std::string> updated;
  std::uint64_t size = 0;
};

struct ManifestBook {
  std::optional<std::string> id;  // absent when not a string: such a book is never found
  std::string title;
  std::optional<std::string> cover;
  std::optional<std::string> color;
  std::uint64_t size = 0;
  std::vector<ManifestChapter> chapters;  // every element of the list, in its order
};

struct ManifestClass {
  std::uint32_t n = 0;  // a non-negative integer as an unsigned 32-bit number, else 0
  std::string label;
  std::vector<ManifestBook> books;
};

struct Manifest {
  std::optional<std::string> generated;
  std::vector<ManifestClass> classes;
  std::optional<std::string> shared_hash;
  std::uint64_t shared_size = 0;
};

Manifest read_manifest(const Json& doc);

// Each book's object as the document holds it, by its text id (the first of a
// repeated id), with the fields no reader knows.
std::map<std::string, Json> book_objects(const Json& doc);

// The document: {"generated"?, "classes": [{"n", "label", "books"}], "shared":
// {"hash"?, "size"}}. A book is {"id", "title", "cover"?, "color"?, "size",
// "chapters"} written over its entry in `objects` when it has one, so the fields the
// server wrote that no reader knows stay, in their places; a chapter is {"key", "n",
// "label", "title", "hash", "updated"?, "size"}.
Json manifest_json(const Manifest& manifest, const std::map<std::string, Json>& objects = {});

// Where the first book whose id is `id` stands, walking classes and books in order.
struct BookPlace {
  size_t class_index = 0;
  size_t book_index = 0;
};
std::optional<BookPlace> find_book(const Manifest& manifest, const std::string& id);

}  // namespace ml
