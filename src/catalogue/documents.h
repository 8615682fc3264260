#pragma once
// The content server's documents below its origin: the catalogue
// "desktop/manifest.json" (its records in catalogue/manifest.h), the shared list
// "desktop/shared.json" and each book's list of files "desktop/books/<id>.json".
// Here are where they live, the records of the two lists, their lenient readers and
// their writers. Reading is lenient: an entry that is not [path, size, hash] is left
// out, a mistyped field reads as its default and a part that is not what it should be
// is empty. Writing keeps the key order the server uses.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace ml {

// Paths below the origin, without a leading "/".
inline constexpr const char* kManifestDocument = "desktop/manifest.json";
inline constexpr const char* kSharedDocument = "desktop/shared.json";

// "desktop/books/<id>.json", or nullopt for an id that is not one safe path segment
// (see is_safe_path_segment): such an id names no book, here or on any server.
std::optional<std::string> book_document(std::string_view id);

// One file a list names: [path, size, hash].
struct ListedFile {
  std::string path;
  std::uint64_t size = 0;
  std::string hash;
  bool operator==(const ListedFile&) const = default;
};

// One external file of the shared list, under its URL: [size, hash]. A value that is
// not a list reads as size 0 and no hash; each element that is mistyped, as its default.
struct ListedExternal {
  std::uint64_t size = 0;
  std::string hash;
  bool operator==(const ListedExternal&) const = default;
};

// {"files": [[path, size, hash], …], "ext": {url: [size, hash], …}, "ext_at_origin": true}
struct SharedList {
  std::vector<ListedFile> files;
  std::map<std::string, ListedExternal> ext;  // by URL, in ascending byte order
  // A folder made by an export says so: every external file is at its site path
  // below the origin. Only JSON true reads as true; false is never written.
  bool ext_at_origin = false;
};

// {"cover": [path, size, hash], "chapters": {key: [[path, size, hash], …], …}}
struct BookFiles {
  std::optional<ListedFile> cover;
  // Every list, in the document's order.
  std::vector<std::pair<std::string, std::vector<ListedFile>>> chapters;
};

// The list of the chapter `key`, or nullptr when the document has none for it.
const std::vector<ListedFile>* chapter_files(const BookFiles& book, std::string_view key);

SharedList read_shared_list(const Json& doc);
BookFiles read_book_files(const Json& doc);

Json shared_list_json(const SharedList& list);
Json book_files_json(const BookFiles& book);

// A document's bytes as an export writes it: two-space indents and a final newline.
std::string document_text(const Json& doc);

}  // namespace ml
