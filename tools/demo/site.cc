/*
 * Builds the whole demo site from the fixed catalogue below, either as first published or after
 * its one update. Each content file goes through Builder::add, which stores the bytes and returns
 * the path, size and hash that the desktop documents list. These entries roll up: a chapter's
 * files give its version hash and size, chapter sizes and the cover give the book's size, and the
 * manifest collects the classes, books and chapters. The index page is then rendered from the
 * finished manifest, so it must come last. No clock or random value enters the code here, so that
 * equal input can give equal bytes.
 */
#include "demo/site.h"

#include <vector>

#include "catalogue/documents.h"
#include "core/hash.h"
#include "core/json.h"
#include "demo/demo_font.h"
#include "demo/pages.h"

namespace ml::demo {

namespace {

// One book of the catalogue. The position in `chapters` gives the chapter number, counted from 1,
// so inserting or reordering titles changes the keys and paths of the chapters after them. A slug
// ending in "-en" switches the book to English labels.
struct BookRow {
  const char* slug;
  const char* title;
  const char* color;
  bool cover;
  bool outside;  // its lessons load a library and a font from the outside hosts
  std::vector<const char*> chapters;
};

struct ClassRow {
  int n;
  const char* label;
  std::vector<BookRow> books;
};

// The catalogue: main subjects first within each class, English editions last.
const std::vector<ClassRow>& catalogue() {
  static const std::vector<ClassRow> rows = {
      {6, "ষষ্ঠ শ্রেণি", {
           {"bangla", "আনন্দপাঠ", "#b45309", true, false,
            {"নদীর দেশে", "আমাদের গ্রাম", "বর্ষার দিন", "মেলায় একদিন"}},
           {"math", "গণিত", "#1d4ed8", true, false,
            {"সংখ্যার গল্প", "ভগ্নাংশ", "অনুপাত", "সরল সমীকরণ", "জ্যামিতির প্রথম পাঠ"}},
           {"science", "বিজ্ঞান", "#15803d", false, false,
            {"আমাদের চারপাশের জীব", "উদ্ভিদের খাদ্য", "আলো ও ছায়া"}},
       }},
      {9, "নবম শ্রেণি", {
           {"bangla", "বাংলা সাহিত্য", "#9d174d", true, false,
            {"গদ্যের পথে", "কবিতার ছন্দ", "গল্পের মানুষ", "প্রবন্ধ পড়া"}},
           {"physics", "পদার্থবিজ্ঞান", "#0f766e", true, true,
            {"ভৌত রাশি ও পরিমাপ", "গতি", "বল", "কাজ, ক্ষমতা ও শক্তি", "চাপ", "তাপ"}},
           {"chemistry", "রসায়ন", "#7c3aed", true, false,
            {"রসায়নের ধারণা", "পদার্থের অবস্থা", "পরমাণুর গঠন", "পর্যায় সারণি", "রাসায়নিক বন্ধন"}},
           {"math", "গণিত", "#1e40af", true, false,
            {"বাস্তব সংখ্যা", "সেট", "বীজগাণিতিক রাশি", "সূচক"}},
           {"english-en", "English for Today", "#be123c", true, true,
            {"Greetings", "Our Environment", "Good Neighbours"}},
       }},
      {10, "দশম শ্রেণি", {
           {"biology", "জীববিজ্ঞান", "#166534", true, false,
            {"জীবনের পাঠ", "কোষ ও টিস্যু", "কোষ বিভাজন", "জীবনীশক্তি"}},
           {"ict", "তথ্য ও যোগাযোগ প্রযুক্তি", "#0369a1", true, false,
            {"ডিজিটাল জীবন", "নিরাপদ ইন্টারনেট", "লেখালেখি ও হিসাব"}},
       }},
  };
  return rows;
}

// Indexed by n - 1 for books that aren't English, so such a book can have at most eight chapters;
// a longer one needs more entries here.
const char* const kOrdinals[] = {"প্রথম", "দ্বিতীয়", "তৃতীয়", "চতুর্থ",
                                 "পঞ্চম", "ষষ্ঠ",    "সপ্তম",  "অষ্টম"};

// The chapter whose new version the update publishes.
constexpr int kUpdatedClass = 9;
// Class, slug and chapter number must together name an existing catalogue entry, here the second
// chapter of class 9 physics. If the catalogue moves and these don't, the update revises no
// chapter and only the shared files and the manifest's time change.
constexpr const char* kUpdatedSlug = "physics";
constexpr int kUpdatedChapter = 2;

// Fixed times instead of the clock keep the manifest identical each time the same state is built.
constexpr const char* kGenerated = "2025-01-15T08:00:00Z";
constexpr const char* kGeneratedAfterUpdate = "2025-02-01T08:00:00Z";
constexpr const char* kUpdatedOn = "2025-02-01";

// Class 9, slug "physics" and chapter 2 give "9-physics-2". The class number is needed because
// slugs repeat between classes: "math" is in both 6 and 9.
std::string chapter_key(int class_n, const std::string& slug, int n) {
  return std::to_string(class_n) + "-" + slug + "-" + std::to_string(n);
}

bool is_english(const std::string& slug) {
  // The length test comes first because size() - 3 would wrap around for a shorter slug.
  return slug.size() > 3 && slug.compare(slug.size() - 3, 3, "-en") == 0;
}

struct Builder {
  DemoSite site;

  // Adds a listed file and gives its entry in the lists.
  ListedFile add(const std::string& path, std::string bytes) {
    // Size and hash must be taken before the next line moves the bytes away.
    ListedFile entry{path, bytes.size(), content_hash(bytes)};
    site.files[path] = DemoFile{std::move(bytes), content_type_for(path)};
    return entry;
  }

  void add_document(const std::string& path, const Json& doc) {
    // Documents are stored without a list entry, so they count in no size or version hash.
    site.files[path] = DemoFile{document_text(doc), "application/json"};
  }
};

// The version of a list of files: the hash of their entries.
std::string version_of(const std::vector<ListedFile>& entries, uint64_t* size) {
  std::string text;
  *size = 0;
  for (const ListedFile& e : entries) {
    // One line per file, path and content hash. A changed, added, dropped or renamed file thus
    // gives a new version, and so does another order of the same files, which means callers must
    // list them in a fixed order.
    text += e.path + " " + e.hash + "\n";
    *size += e.size;
  }
  return content_hash(text);
}

// Declared ahead because build_demo_site calls it and its definition stands at the end.
std::string index_page(const Json& manifest);

}  // namespace

std::string updated_chapter_key() {
  return chapter_key(kUpdatedClass, kUpdatedSlug, kUpdatedChapter);
}

std::string content_type_for(std::string_view path) {
  const auto dot = path.rfind('.');
  // Takes what follows the last dot, so a path without one gets an empty extension and falls
  // through to the generic binary type. The comparison is case-sensitive.
  const std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "wav") return "audio/wav";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

DemoSite build_demo_site(bool updated) {
  Builder b;

  // Shared lesson files.
  SharedList shared;
  // A reference into the list itself, so each push below also lands in the shared document written
  // from it.
  std::vector<ListedFile>& shared_files = shared.files;
  const std::string_view font = demo_font();
  // The style sheet is told whether a font exists by the same test that decides below whether the
  // font file is listed, which keeps the two in agreement.
  shared_files.push_back(b.add("shared/css/lesson-base.css", shared_style(updated, !font.empty())));
  shared_files.push_back(b.add("shared/js/lesson-kit.js", shared_script()));
  shared_files.push_back(b.add("shared/img/logo.svg", logo_svg()));
  if (!font.empty())
    shared_files.push_back(b.add("shared/fonts/lesson-bengali.woff2", std::string(font)));
  uint64_t shared_size = 0;
  const std::string shared_hash = version_of(shared_files, &shared_size);
  b.add_document(kSharedDocument, shared_list_json(shared));

  Json classes = Json::array();
  for (const ClassRow& c : catalogue()) {
    Json books = Json::array();
    for (const BookRow& row : c.books) {
      const std::string slug = row.slug;
      // For example "class-9__physics". The id names the cover file and the book's document and is
      // repeated in the manifest, where clients find it.
      const std::string id = "class-" + std::to_string(c.n) + "__" + slug;
      const bool english = is_english(slug);
      BookFiles book_doc;
      // Sums the cover, if there is one, and the files of all chapters. Shared files are left out,
      // as the manifest gives their size separately.
      uint64_t book_size = 0;
      if (row.cover) {
        book_doc.cover = b.add("covers/" + id + ".svg", cover_svg(row.title, c.label, row.color));
        book_size += book_doc.cover->size;
      }
      Json chapters = Json::array();
      const int count = static_cast<int>(row.chapters.size());
      for (int n = 1; n <= count; ++n) {
        const std::string key = chapter_key(c.n, slug, n);
        // True for at most one chapter of the whole build, and only in the updated state, so the
        // other chapters keep their hashes across the update.
        const bool revised = updated && c.n == kUpdatedClass && slug == kUpdatedSlug &&
                             n == kUpdatedChapter;
        LessonText t;
        t.class_label = c.label;
        t.book_title = row.title;
        t.label = english ? "Unit " + std::to_string(n) : std::string(kOrdinals[n - 1]) + " অধ্যায়";
        t.title = row.chapters[n - 1];
        t.color = row.color;
        t.n = n;
        t.english = english;
        t.outside = row.outside;
        t.revised = revised;
        // Starts with two wrong answers: the next chapter's title and a "none" choice. The modulo
        // wraps the last chapter round to the first title, so a book needs at least two chapters
        // for the wrong title to differ from the right one.
        t.options = {row.chapters[n % count], english ? "None of these" : "কোনোটিই নয়"};
        t.answer = n % 3;
        // Puts the right answer at index n % 3. For chapter 2 of 6 the list holds the third title
        // and the "none" choice, and the title goes in at index 2, the end; for chapter 3 it goes
        // to the front.
        t.options.insert(t.options.begin() + t.answer, t.title);

        const std::string dir = "book/" + key + "/";
        std::vector<ListedFile> files;
        files.push_back(b.add(dir + "lesson/intro.html", lesson_page(t)));
        files.push_back(b.add(dir + "lesson/lesson.js", lesson_script(t)));
        files.push_back(b.add(dir + "lesson/lesson.css", lesson_style(t)));
        files.push_back(b.add(dir + "images/figure.svg", figure_svg(t)));
        // The revised chapter gains a practice page and no longer has its narration.
        if (revised)
          files.push_back(b.add(dir + "lesson/practice.html", practice_page(t)));
        else
          files.push_back(b.add(dir + "audio/narration.wav", narration_wav(n)));

        uint64_t size = 0;
        // The revised chapter still has five files, but the practice page replaces the narration,
        // so its list of paths alone already gives another hash.
        const std::string hash = version_of(files, &size);
        book_size += size;
        book_doc.chapters.emplace_back(key, files);
        chapters.push_back(Json{{"key", key},
                                {"n", n},
                                {"label", t.label},
                                {"title", t.title},
                                {"hash", hash},
                                {"updated", revised ? std::string(kUpdatedOn)
                                                    : "2024-11-" + std::to_string(10 + n)},
                                {"size", size}});
      }
      b.add_document(*book_document(id), book_files_json(book_doc));

      Json book = Json::object();
      book["id"] = id;
      book["slug"] = slug;
      book["title"] = row.title;
      // The key is absent, not empty, for a book without a cover. The leading "/" makes it a site
      // address, whereas the listed path has none.
      if (row.cover) book["cover"] = "/covers/" + id + ".svg";
      book["color"] = row.color;
      book["size"] = book_size;
      book["chapters"] = chapters;
      books.push_back(book);
    }
    classes.push_back(Json{{"n", c.n}, {"label", c.label}, {"books", books}});
  }

  Json manifest = Json::object();
  manifest["generated"] = updated ? kGeneratedAfterUpdate : kGenerated;
  manifest["classes"] = classes;
  manifest["shared"] = Json{{"hash", shared_hash}, {"size", shared_size}};
  b.add_document(kManifestDocument, manifest);
  // Stored directly because no document lists the website's page.
  b.site.files["index.html"] = DemoFile{index_page(manifest), content_type_for("index.html")};
  // The move is written out because returning a member of a local object would otherwise copy the
  // whole map.
  return std::move(b.site);
}

namespace {

// The website's home: every class, its books and their chapters' lessons.
std::string index_page(const Json& manifest) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"bn\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>পাঠের বইঘর</title>\n<link rel=\"stylesheet\" href=\"/shared/css/lesson-base.css\">\n"
      "</head>\n<body>\n<main>\n<h1>পাঠের বইঘর</h1>\n";
  for (const auto& c : manifest["classes"]) {
    html += "<h2>" + c["label"].get<std::string>() + "</h2>\n";
    for (const auto& book : c["books"]) {
      html += "<section id=\"class-" + std::to_string(c["n"].get<int>()) + "/" +
              book["slug"].get<std::string>() + "\">\n<h3>" + book["title"].get<std::string>() +
              "</h3>\n<ul>\n";
      // Links leave out ".html"; the server finds the page by adding it on its second lookup.
      for (const auto& ch : book["chapters"])
        html += "<li><a href=\"/book/" + ch["key"].get<std::string>() + "/lesson/intro\">" +
                ch["label"].get<std::string>() + ": " + ch["title"].get<std::string>() +
                "</a></li>\n";
      html += "</ul>\n</section>\n";
    }
  }
  return html + "</main>\n</body>\n</html>\n";
}

}  // namespace

}  // namespace ml::demo
