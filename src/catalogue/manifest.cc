#include "catalogue/manifest.h"

namespace ml {

namespace {

std::uint32_t u32_or_zero(const Json& obj, std::string_view key) {
  return static_cast<std::uint32_t>(count_or_zero(obj, key));
}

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
  if (const Json* chapters = member(v, "chapters"); chapters && chapters->is_array())
    for (const Json& c : *chapters) b.chapters.push_back(read_chapter(c));
  return b;
}

}  // namespace

Manifest read_manifest(const Json& doc) {
  Manifest m;
  if (const Json* shared = member(doc, "shared")) m.shared_hash = text_or_absent(*shared, "hash");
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

std::optional<BookPlace> find_book(const Manifest& manifest, const std::string& id) {
  for (size_t ci = 0; ci < manifest.classes.size(); ++ci) {
    const auto& books = manifest.classes[ci].books;
    for (size_t bi = 0; bi < books.size(); ++bi)
      if (books[bi].id == id) return BookPlace{ci, bi};
  }
  return std::nullopt;
}

}  // namespace ml
