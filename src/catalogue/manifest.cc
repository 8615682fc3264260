/*
 * Turns the catalogue document into typed records and back. read_manifest goes down from classes
 * to books to chapters and keeps a record for each list element, however malformed, so positions
 * match the document. The records hold just the fields known here; to keep a book's other fields,
 * a caller takes book_objects from the document and hands them to manifest_json, which writes the
 * known fields over them.
 */
#include "catalogue/manifest.h"

namespace ml {

namespace {

std::uint32_t u32_or_zero(const Json& obj, std::string_view key) {
  return static_cast<std::uint32_t>(count_or_zero(obj, key));
}

// Takes a value of whatever kind: a plain string in the list becomes a chapter of defaults and
// still holds its place.
ManifestChapter read_chapter(const Json& v) {
  ManifestChapter c;
  c.key = text_or_empty(v, "key");
  c.n = u32_or_zero(v, "n");
  c.label = text_or_empty(v, "label");
  c.title = text_or_empty(v, "title");
  c.hash = text_or_empty(v, "hash");
  c.updated = text_or_absent(v, "updated");
  c.size = count_or_zero(v, "size");
  return c;
}

ManifestBook read_book(const Json& v) {
  ManifestBook b;
  b.id = text_or_absent(v, "id");
  b.title = text_or_empty(v, "title");
  b.cover = text_or_absent(v, "cover");
  b.color = text_or_absent(v, "color");
  b.size = count_or_zero(v, "size");
  if (const Json* chapters = member(v, "chapters"); chapters && chapters->is_array())
    for (const Json& c : *chapters) b.chapters.push_back(read_chapter(c));
  return b;
}

Json chapter_json(const ManifestChapter& c) {
  Json out = {{"key", c.key}, {"n", c.n}, {"label", c.label}, {"title", c.title}, {"hash", c.hash}};
  // Added between hash and size because keys are written in the order of insertion.
  if (c.updated) out["updated"] = *c.updated;
  out["size"] = c.size;
  return out;
}

Json book_json(const ManifestBook& b, const std::map<std::string, Json>& objects) {
  auto found = b.id ? objects.find(*b.id) : objects.end();
  // Works on a copy of the stored object. Assigning to a key it already has keeps that key's
  // place, and a new key goes to the end.
  Json out = found != objects.end() ? found->second : Json::object();
  if (b.id) out["id"] = *b.id;
  out["title"] = b.title;
  // An absent cover has to be erased, or the old value in the stored object would be written
  // again.
  if (b.cover) out["cover"] = *b.cover;
  else out.erase("cover");
  if (b.color) out["color"] = *b.color;
  else out.erase("color");
  out["size"] = b.size;
  Json chapters = Json::array();
  for (const ManifestChapter& c : b.chapters) chapters.push_back(chapter_json(c));
  // Replaces the stored array whole, so unlike the book's own unknown fields, those inside its
  // chapters are not carried over.
  out["chapters"] = std::move(chapters);
  return out;
}

}  // namespace

Manifest read_manifest(const Json& doc) {
  Manifest m;
  m.generated = text_or_absent(doc, "generated");
  if (const Json* shared = member(doc, "shared")) {
    m.shared_hash = text_or_absent(*shared, "hash");
    m.shared_size = count_or_zero(*shared, "size");
  }
  const Json* classes = member(doc, "classes");
  if (!classes || !classes->is_array()) return m;
  for (const Json& c : *classes) {
    ManifestClass k;
    k.n = u32_or_zero(c, "n");
    k.label = text_or_empty(c, "label");
    if (const Json* books = member(c, "books"); books && books->is_array())
      for (const Json& b : *books) k.books.push_back(read_book(b));
    m.classes.push_back(std::move(k));
  }
  return m;
}

// An absent id equals no string, not even "", since an empty optional never compares equal to a
// value.
std::optional<BookPlace> find_book(const Manifest& manifest, const std::string& id) {
  for (size_t ci = 0; ci < manifest.classes.size(); ++ci) {
    const auto& books = manifest.classes[ci].books;
    for (size_t bi = 0; bi < books.size(); ++bi)
      if (books[bi].id == id) return BookPlace{ci, bi};
  }
  return std::nullopt;
}

std::map<std::string, Json> book_objects(const Json& doc) {
  std::map<std::string, Json> out;
  const Json* classes = member(doc, "classes");
  if (!classes || !classes->is_array()) return out;
  for (const Json& c : *classes) {
    const Json* books = member(c, "books");
    if (!books || !books->is_array()) continue;
    // try_emplace leaves an existing entry alone, so of two books with the id "a" the first stays,
    // the same one find_book gives.
    for (const Json& b : *books)
      if (const Json* id = member(b, "id"); id && id->is_string())
        out.try_emplace(id->get<std::string>(), b);
  }
  return out;
}

Json manifest_json(const Manifest& manifest, const std::map<std::string, Json>& objects) {
  Json doc = Json::object();
  if (manifest.generated) doc["generated"] = *manifest.generated;
  Json classes = Json::array();
  for (const ManifestClass& c : manifest.classes) {
    Json books = Json::array();
    for (const ManifestBook& b : c.books) books.push_back(book_json(b, objects));
    // Built from the record alone: stored objects exist for books, so unknown fields of a class
    // are not written back.
    classes.push_back(Json{{"n", c.n}, {"label", c.label}, {"books", std::move(books)}});
  }
  doc["classes"] = std::move(classes);
  Json shared = Json::object();
  if (manifest.shared_hash) shared["hash"] = *manifest.shared_hash;
  shared["size"] = manifest.shared_size;
  doc["shared"] = std::move(shared);
  return doc;
}

}  // namespace ml
