#pragma once
// What the class server answers: the phones of a class read the installed lessons
// through it, read-only. The policy is one pure function of the request and of the
// books recorded as installed, so that a path it does not name never reaches the disk.
#include <map>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ml {

// The installed books as the phones see them; built from the library record, never
// from the files on disk, so that a book is offered only once it is recorded whole.
struct ClassChapter {
  std::string key;
  std::uint32_t n = 0;
  std::string label;
  std::string title;
};

struct ClassBook {
  std::string id;
  std::string title;
  std::uint32_t class_n = 0;
  std::string class_label;
  std::string cover;  // site path without the leading "/"; empty: none
  std::string color;
  std::vector<ClassChapter> chapters;  // in chapter number order
};

struct ClassShelf {
  std::vector<ClassBook> books;     // by class, then title
  std::set<std::string> chapters;   // keys of every installed chapter
  // Every site path the library records, the only files the phones are served: the
  // installed chapters' files, the shared files, the covers and the outside copies
  // (under the names they are stored by, "_ext/" + host + path).
  std::set<std::string> files;
};

enum class ClassAnswer {
  not_found,   // 404, nothing read
  not_allowed, // 405: a method other than GET and HEAD
  home,        // the phone page: classes and books
  book,        // the phone page of one book, `book` its id
  font,        // the Bengali font of the phone pages
  site,        // the content router, for `path`
};

struct ClassRoute {
  ClassAnswer answer = ClassAnswer::not_found;
  std::string book;  // ClassAnswer::book
  std::string target;  // ClassAnswer::site: the target as sent up to any "#", for the router
};

// The phone pages' own paths.
inline constexpr const char* kClassBookPrefix = "/_class/book/";
inline constexpr const char* kClassFontPath = "/_class/bengali.woff2";

// Where `method` and `target` (as sent: "/book/k/a%20b.png?x=1") go, by the target's
// path with its percent-escapes decoded:
// - GET and HEAD only; anything else is not_allowed, whatever the path.
// - "/" (or "/index.html") is the phone page, kClassBookPrefix + id that of a book on the
//   shelf, kClassFontPath its font.
// - To the router: "/book/<key>/…" of a chapter recorded as installed; a recorded
//   shared file or cover by its exact path; the outside hosts' copies under "/_ext/"
//   (and the CDN shorthands "/npm/", "/gh/"); "/api/…", which the router answers as
//   offline without the disk. The router is then held to the shelf's `files`, so of
//   these only a recorded file is served.
// - Everything else is not_found: the application's pages, commands, events and token
//   paths, state and settings files, a chapter not (or not yet) recorded, and a path no
//   site file can have, in any spelling: an empty or ".." segment, a backslash, a control
//   character, bytes that are not UTF-8, or a name Windows would misread
//   (is_confined_relative_path).
ClassRoute class_route(std::string_view method, std::string_view target, const ClassShelf& shelf);

// The phone pages, Bengali, for a small screen: every link one of class_route's paths,
// percent-encoded; every text of the library's escaped, and a book's colour drawn only
// as a colour, so that nothing a catalogue sends can add markup or style.
std::string class_home_page(const ClassShelf& shelf);
// nullopt for a book that is not on the shelf.
std::optional<std::string> class_book_page(const ClassShelf& shelf, std::string_view id);

}  // namespace ml
