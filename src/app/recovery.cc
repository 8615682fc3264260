// The recovery of a library whose state file was damaged: the record held to the files
// on disk, the chapters found on disk offered again, and the notice for the shelf.
#include "app/recovery.h"

#include <cstdio>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "catalogue/catalogue.h"
#include "catalogue/manifest.h"
#include "core/files.h"
#include "download/fetch.h"
#include "download/pending.h"

namespace ml {
namespace {

// What a library brought back after a damaged state file lacks: chapter keys by book id.
using Offer = std::map<std::string, std::set<std::string>>;

void say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

bool verified(const std::filesystem::path& site, const FileEntry& f) {
  return verify_file(site, f.path, f.size, f.hash);
}

// Holds the recovered record to the site directory. A chapter whose directory is gone
// was removed after the copy was made and is dropped; one whose files do not all
// verify is dropped and offered again. A book left without chapters goes too. Shared
// and external files that do not verify leave the record, so the next job fetches
// them rather than trusting their recorded hash.
void check_recorded_files(const std::filesystem::path& site, Local& lib, Offer& offer) {
  std::error_code ec;
  for (auto b = lib.books.begin(); b != lib.books.end();) {
    auto& chapters = b->second.chapters;
    for (auto c = chapters.begin(); c != chapters.end();) {
      const bool there = is_safe_path_segment(c->first) &&
                         std::filesystem::is_directory(site / "book" / c->first, ec);
      bool whole = there;
      for (const FileEntry& f : c->second.files) whole = whole && verified(site, f);
      if (there && !whole) offer[b->first].insert(c->first);
      c = whole ? std::next(c) : chapters.erase(c);
    }
    b = chapters.empty() ? lib.books.erase(b) : std::next(b);
  }
  if (std::erase_if(lib.shared_files, [&](const FileEntry& f) { return !verified(site, f); }) > 0)
    lib.shared_hash.reset();
  std::erase_if(lib.ext, [&](const auto& e) {
    auto local = ext_local_path(e.first);
    return !local || !verify_file(site, *local, e.second.size, e.second.hash);
  });
}

// The chapter directories under "site/book" that no book of `lib` lists.
std::set<std::string> unlisted_chapters(const std::filesystem::path& site, const Local& lib) {
  std::set<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(site / "book", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string key = it->path().filename().string();
    if (is_safe_path_segment(key) && it->is_directory(ec)) out.insert(key);
  }
  for (const auto& [id, book] : lib.books)
    for (const auto& [key, chapter] : book.chapters) out.erase(key);
  return out;
}

// The catalogue the `manifest` command cached last, when it reads.
std::optional<Manifest> cached_catalogue(const std::filesystem::path& data_dir) {
  auto bytes = read_whole_file(data_dir / kCatalogueCacheFile);
  if (!bytes) return std::nullopt;
  auto doc = parse_json_document(*bytes);
  if (!doc) return std::nullopt;
  return read_manifest(*doc);
}

// Calls `each` with every book of the catalogue that has an id, in catalogue order.
template <class F>
void each_book(const std::optional<Manifest>& catalogue, F each) {
  if (!catalogue) return;
  for (const ManifestClass& k : catalogue->classes)
    for (const ManifestBook& b : k.books)
      if (b.id) each(b);
}

// Keeps `offer` as the plan the shelf offers to finish, its books in catalogue order,
// joined to a plan kept already. A kept plan from a folder, or one of whole books the
// catalogue cannot name the chapters of, is left alone. True when the offer is kept.
bool keep_offer(const std::filesystem::path& data_dir, const Offer& offer, const Local& lib,
                const std::optional<Manifest>& catalogue) {
  PendingPlan pending;
  pending.plan.chapters.emplace();
  std::set<std::string> chapters;
  std::map<std::string, std::string> titles;
  if (auto kept = load_pending(data_dir)) {
    if (kept->plan.origin) return false;
    std::set<std::string> unnamed(kept->plan.books.begin(), kept->plan.books.end());
    if (kept->plan.chapters) {
      chapters.insert(kept->plan.chapters->begin(), kept->plan.chapters->end());
      unnamed.clear();
    }
    each_book(catalogue, [&](const ManifestBook& b) {
      if (!unnamed.erase(*b.id)) return;
      for (const ManifestChapter& c : b.chapters) chapters.insert(c.key);
    });
    if (!unnamed.empty()) return false;
    pending.plan.books = kept->plan.books;
  }
  for (const auto& [id, keys] : offer) chapters.insert(keys.begin(), keys.end());
  each_book(catalogue, [&](const ManifestBook& b) { titles.emplace(*b.id, b.title); });
  for (const auto& [id, book] : lib.books) titles.emplace(id, book.title);
  std::set<std::string> listed(pending.plan.books.begin(), pending.plan.books.end());
  each_book(catalogue, [&](const ManifestBook& b) {
    if (offer.count(*b.id) && listed.insert(*b.id).second) pending.plan.books.push_back(*b.id);
  });
  for (const auto& [id, keys] : offer)
    if (listed.insert(id).second) pending.plan.books.push_back(id);
  pending.plan.chapters->assign(chapters.begin(), chapters.end());
  for (const std::string& id : pending.plan.books) {
    auto t = titles.find(id);
    if (t == titles.end()) {  // the page names them from the catalogue instead
      pending.titles.clear();
      break;
    }
    pending.titles.push_back(t->second);
  }
  Status saved = save_pending(data_dir, pending);
  if (!saved) say(std::string(kPendingFile) + ": not saved (" + saved.error() + ")");
  return saved.ok();
}

// The sentence the shelf shows after a start that found its state file damaged.
Notice damage_notice(const LibraryLoad& load, bool offered) {
  const bool recovered = load.source == LibrarySource::previous;
  std::string text = recovered
      ? "তোমার বইয়ের তালিকার ফাইলটি নষ্ট হয়ে গিয়েছিল, তাই আগের একটি ভালো কপি থেকে তাকটি ফিরিয়ে আনা হয়েছে।"
      : "তোমার বইয়ের তালিকার ফাইলটি নষ্ট হয়ে গিয়েছিল, আর এর কোনো ভালো কপি পাওয়া যায়নি।";
  if (offered)
    text += recovered
        ? " যে অধ্যায়গুলোর ফাইল মেলেনি, সেগুলো নিচে আবার ডাউনলোডের জন্য রাখা আছে।"
        : " কম্পিউটারে যে বইগুলো পাওয়া গেছে, সেগুলো নিচে দেওয়া আছে: “বাকিটা ডাউনলোড করো” চাপলে শুধু যে ফাইলগুলো মেলে না, সেগুলোই আবার ডাউনলোড হবে।";
  else if (!recovered)
    text += " যে বইগুলো চাও, সেগুলো আবার ডাউনলোড করে নাও।";
  text += load.kept ? " নষ্ট ফাইলটি আলাদা করে রাখা আছে।"
                    : " নষ্ট ফাইলটি আলাদা করে রাখা যায়নি, তাই এখন নতুন বই ডাউনলোড করলেও তা তাকে যোগ হবে না।";
  return {recovered ? "library_recovered" : "library_lost", std::move(text)};
}

}  // namespace

// After a damaged state file, or one brought back from the previous copy: the record
// held to the files on disk and saved, the chapters found on disk but not in it offered
// as the plan the shelf offers to finish (a job fetches only files that do not verify),
// and a notice for the shelf.
void recover_library(AppState& app, const LibraryLoad& load) {
  if (!load.damaged && load.source != LibrarySource::previous) return;
  Offer offer;
  Local lib = *app.library;
  const std::size_t books_before = lib.books.size();
  check_recorded_files(app.site_dir, lib, offer);
  const std::set<std::string> unlisted = unlisted_chapters(app.site_dir, lib);
  const std::optional<Manifest> catalogue = cached_catalogue(app.data_dir);
  each_book(catalogue, [&](const ManifestBook& b) {
    for (const ManifestChapter& c : b.chapters)
      if (unlisted.count(c.key)) offer[*b.id].insert(c.key);
  });
  const bool offered = !offer.empty() && keep_offer(app.data_dir, offer, lib, catalogue);
  std::size_t chapters = 0;
  for (const auto& [id, keys] : offer) chapters += keys.size();
  say(std::string(kStateFile) + ": " + std::to_string(lib.books.size()) + " books kept" +
      (load.source == LibrarySource::previous
           ? " of the " + std::to_string(books_before) + " in " + kStatePreviousFile
           : std::string()) +
      "; " + std::to_string(chapters) + " chapters to check against the server" +
      (offered ? ", offered as the unfinished download" : ", not offered") +
      (catalogue ? "" : "; no cached catalogue names the books found on disk"));
  if (load.source == LibrarySource::previous) {
    if (Status st = save_library(app.data_dir, lib); !st)
      say(std::string(kStateFile) + ": the recovered library not saved (" + st.error() + ")");
  }
  // Published even when its save failed: "state.json" was damaged or missing, and this
  // record, held to the files on disk, is the nearest to what it said. Set-up runs
  // before anything else reads the library.
  app.library = std::make_shared<const Local>(std::move(lib));
  if (load.damaged) app.notices.push_back(damage_notice(load, offered));
}

void forget_unlisted_chapters(const AppState& app, const LibraryLoad& load) {
  if (load.damaged || load.source != LibrarySource::file) return;
  for (const std::string& key : unlisted_chapters(app.site_dir, *app.library))
    remove_tree_below(app.site_dir, "book/" + key);
}

}  // namespace ml
