/*
 * Converts the shared list and each book's file lists between Json and typed records, and builds
 * the path of a book's document. Both readers pass their lists through read_file_list, which keeps
 * well-formed entries and drops the others, so bad parts shrink the result instead of raising an
 * error. The writers share file_json and list_json, and insert keys in the order in which
 * document_text prints them.
 */
#include "catalogue/documents.h"

#include "core/files.h"

namespace ml {

namespace {

// Elements past the third are ignored. A size such as -1, 1.5 or "3" is not an unsigned number and
// costs the whole entry.
std::optional<ListedFile> read_listed_file(const Json& v) {
  if (!v.is_array() || v.size() < 3 || !v[0].is_string() || !v[1].is_number_unsigned() ||
      !v[2].is_string())
    return std::nullopt;
  return ListedFile{v[0].get<std::string>(), v[1].get<std::uint64_t>(), v[2].get<std::string>()};
}

std::vector<ListedFile> read_file_list(const Json& v) {
  std::vector<ListedFile> out;
  if (!v.is_array()) return out;
  for (const Json& e : v)
    if (auto entry = read_listed_file(e)) out.push_back(std::move(*entry));
  return out;
}

// Falls back element by element, so the caller keeps the URL: [-1, 2] gives size 0 and hash "",
// and [9] gives size 9.
ListedExternal read_external(const Json& v) {
  ListedExternal entry;
  if (!v.is_array()) return entry;
  if (!v.empty() && v[0].is_number_unsigned()) entry.size = v[0].get<std::uint64_t>();
  if (v.size() > 1 && v[1].is_string()) entry.hash = v[1].get<std::string>();
  return entry;
}

Json file_json(const ListedFile& f) { return Json::array({f.path, f.size, f.hash}); }

Json list_json(const std::vector<ListedFile>& files) {
  Json out = Json::array();
  for (const ListedFile& f : files) out.push_back(file_json(f));
  return out;
}

}  // namespace

std::optional<std::string> book_document(std::string_view id) {
  // The id becomes a file name, so one like "a/b" or ".." would name a path outside desktop/books.
  if (!is_safe_path_segment(id)) return std::nullopt;
  return "desktop/books/" + std::string(id) + ".json";
}

// The pointer leads into `book` and holds while its chapters are unchanged. A chapter whose list
// was malformed gives an empty list, not nullptr.
const std::vector<ListedFile>* chapter_files(const BookFiles& book, std::string_view key) {
  for (const auto& [k, files] : book.chapters)
    if (k == key) return &files;
  return nullptr;
}

SharedList read_shared_list(const Json& doc) {
  SharedList list;
  if (const Json* files = member(doc, "files")) list.files = read_file_list(*files);
  if (const Json* ext = member(doc, "ext"); ext && ext->is_object())
    for (auto it = ext->begin(); it != ext->end(); ++it)
      list.ext[it.key()] = read_external(it.value());
  const Json* here = member(doc, "ext_at_origin");
  // Compares with the JSON value true, so the number 1 or the text "true" leaves the flag off.
  list.ext_at_origin = here && *here == true;
  return list;
}

BookFiles read_book_files(const Json& doc) {
  BookFiles book;
  if (const Json* cover = member(doc, "cover")) book.cover = read_listed_file(*cover);
  if (const Json* chapters = member(doc, "chapters"); chapters && chapters->is_object())
    for (auto it = chapters->begin(); it != chapters->end(); ++it)
      book.chapters.emplace_back(it.key(), read_file_list(it.value()));
  return book;
}

Json shared_list_json(const SharedList& list) {
  Json ext = Json::object();
  for (const auto& [url, entry] : list.ext) ext[url] = Json::array({entry.size, entry.hash});
  Json doc = Json::object();
  doc["files"] = list_json(list.files);
  doc["ext"] = std::move(ext);
  if (list.ext_at_origin) doc["ext_at_origin"] = true;
  return doc;
}

Json book_files_json(const BookFiles& book) {
  Json doc = Json::object();
  if (book.cover) doc["cover"] = file_json(*book.cover);
  Json lists = Json::object();
  for (const auto& [key, files] : book.chapters) lists[key] = list_json(files);
  doc["chapters"] = std::move(lists);
  return doc;
}

std::string document_text(const Json& doc) { return doc.dump(2) + "\n"; }

}  // namespace ml
