// The `library` and `remove_book` commands: a view of the published record, and a
// removal that saves the record without the book before it publishes it or deletes a
// file.
#include <cstdio>
#include <limits>
#include <mutex>
#include <system_error>
#include <type_traits>

#include "core/files.h"
#include "core/path_rules.h"
#include "library/library.h"
#include "library/record_fields.h"

namespace ml {
namespace {

Json leaf_json(const std::string& s) { return s; }
Json leaf_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }
Json leaf_json(std::uint32_t v) { return v; }
Json leaf_json(std::uint64_t v) { return v; }

// The fields of a record that its table shows to the page, under the same keys; lists
// and maps are shaped by the view itself.
template <record::Record R>
void view_fields(const R& rec, Json& into) {
  record::for_each_field<R>([&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::member_type;
    if constexpr (record::Leaf<M>)
      if (f.view == record::View::shown) into[std::string(f.name)] = leaf_json(rec.*f.member);
  });
}

// Saturates rather than wrapping, should a damaged record hold absurd sizes.
std::uint64_t add_size(std::uint64_t sum, std::uint64_t n) {
  return n > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                             : sum + n;
}

// The size of the book's cover file in the site directory; 0 when it has none, when it is
// missing, or when its recorded path could name anything outside the site directory.
std::uint64_t cover_size(const std::filesystem::path& site_dir, const LocalBook& b) {
  if (!b.cover) return 0;
  const std::string_view rel = cover_site_path(*b.cover);
  if (!is_confined_relative_path(rel)) return 0;
  std::error_code ec;
  const std::filesystem::path cover = site_dir / utf8_path(rel);
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(cover, ec))) return 0;
  const std::uintmax_t n = std::filesystem::file_size(cover, ec);
  return ec ? 0 : n;
}

Json book_view(const LocalBook& b, const std::filesystem::path& site_dir) {
  Json chapters = Json::array();
  std::uint64_t size = 0;
  for (const auto& [key, c] : b.chapters) {
    Json v;
    v["key"] = key;
    view_fields(c, v);
    chapters.push_back(std::move(v));
    size = add_size(size, c.size);
  }
  Json v;
  view_fields(b, v);
  v["chapters"] = std::move(chapters);
  v["size"] = size;
  v["cover_size"] = cover_size(site_dir, b);
  return v;
}

// Deletes what the removed book installed in its own places: each chapter's directory
// and the cover file. A key or cover path that could name anything outside those
// places deletes nothing; every other failure is ignored as well.
void delete_book_files(const std::filesystem::path& site_dir, const LocalBook& book) {
  std::error_code ec;
  for (const auto& [key, chapter] : book.chapters) {
    if (!is_safe_path_segment(key)) continue;
    remove_tree_below(site_dir, "book/" + key);
  }
  if (!book.cover) return;
  const std::string_view rel = cover_site_path(*book.cover);
  if (!is_confined_relative_path(rel)) return;
  const std::filesystem::path cover = site_dir / utf8_path(rel);
  // A file, never a directory: the cover names one image.
  if (std::filesystem::is_directory(std::filesystem::symlink_status(cover, ec))) return;
  std::filesystem::remove(cover, ec);
}

}  // namespace

Json library_command(const LibraryContext& lib, const std::atomic<bool>& busy) {
  const LibraryRecord record = current_library(lib);
  const Local& local = *record;
  Json books = Json::array();
  for (const auto& [id, book] : local.books) books.push_back(book_view(book, lib.site_dir));
  Json out;
  out["books"] = std::move(books);
  out["shared_hash"] = leaf_json(local.shared_hash);
  out["busy"] = busy.load();
  // What every book's lessons share (the shared files and the outside hosts' files) takes
  // room once, whatever the number of books: the shelf adds it to their sizes.
  std::uint64_t shared = 0;
  for (const FileEntry& f : local.shared_files) shared = add_size(shared, f.size);
  for (const auto& [url, e] : local.ext) shared = add_size(shared, e.size);
  out["shared_bytes"] = shared;
  return out;
}

Status remove_book(const LibraryContext& lib, const std::string& id) {
  std::lock_guard<FairMutex> hold(lib.lock);
  Local next = *lib.local;
  auto node = next.books.extract(id);
  if (Status saved = save_and_publish(lib, std::move(next)); !saved) return saved;
  // The files go only once no saved record lists them. A crash before they are gone
  // leaves chapter folders that no record lists, which the next start deletes (set-up's
  // forget_unlisted_chapters); a cover left so stays, recorded nowhere and so never
  // offered to the phones.
  if (!node.empty()) delete_book_files(lib.site_dir, node.mapped());
  if (lib.reading && forget_book(*lib.reading, id)) {
    // Records left in the file name a book that is no longer installed, and the next
    // load drops them, so a failed save costs nothing but this line.
    if (Status st = save_reading(lib.data_dir, *lib.reading); !st) {
      std::fprintf(stderr, "%s: not saved after a removal (%s)\n", kReadingFile, st.error().c_str());
      std::fflush(stderr);
    }
  }
  return Unit{};
}

}  // namespace ml
