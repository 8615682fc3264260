/*
 * Sorts each request of a small web server into an answer and builds the two HTML pages it can
 * show, a shelf of books and one book's chapters. class_route reads only the method, the target
 * and the shelf, and returns a decision without opening a file. The page builders read the same
 * shelf, and the links they write come back to class_route as later requests. Text from the shelf
 * is escaped or percent-encoded before it enters the markup. Nothing here changes the shelf or
 * keeps state between calls.
 */
#include "serve/class_routes.h"

#include <cctype>
#include <string>

#include "core/path_rules.h"
#include "core/text.h"
#include "core/url.h"
#include "serve/serve.h"

namespace ml {

namespace {

// The cast matters where char is signed: the bytes of Bengali UTF-8 would be negative there,
// compare below 0x20 and count as control characters.
bool has_control_or_backslash(std::string_view s) {
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || c == '\\') return true;
  }
  return false;
}

// The site path of a decoded request path, or nullopt for one that no site file can
// have: not starting with exactly one "/", an empty segment, a backslash, a control
// character, or anything is_confined_relative_path refuses.
std::optional<std::string> site_path(std::string_view decoded) {
  if (!decoded.starts_with('/') || decoded.starts_with("//")) return std::nullopt;
  if (decoded.find("//") != std::string_view::npos || has_control_or_backslash(decoded))
    return std::nullopt;
  std::string_view rel = decoded.substr(1);
  if (rel.empty() || !is_valid_utf8(rel) || !is_confined_relative_path(rel)) return std::nullopt;
  return std::string(rel);
}

// Matches by prefix alone, without asking whether the file is in shelf.files. Under "_ext/" the
// host must be one of the three, with something after its slash.
bool is_outside_copy(std::string_view rel) {
  if (rel.starts_with("npm/") || rel.starts_with("gh/")) return true;
  for (const char* host : {CDN_HOST, FONT_CSS_HOST, FONT_FILE_HOST}) {
    const std::string prefix = std::string("_ext/") + host + "/";
    if (rel.starts_with(prefix) && rel.size() > prefix.size()) return true;
  }
  return false;
}

// Only the segment after "book/" is looked up: "book/k1/lesson/intro" gives the key "k1", and the
// rest of the path is not checked here. Without a further slash, the whole remainder is the key.
bool is_installed_chapter_path(std::string_view rel, const ClassShelf& shelf) {
  if (!rel.starts_with("book/")) return false;
  rel.remove_prefix(5);
  const std::string key(rel.substr(0, rel.find('/')));
  return shelf.chapters.count(key) > 0;
}

// A site path as it goes into a link: each segment percent-encoded.
std::string link(std::string_view path) {
  return percent_encode(path, kUnreservedBytes | bytes_of("/"));
}

// A book's colour from the catalogue as a CSS value that cannot reach past its
// declaration (no ";", ":", quotes or slashes): a colour word, a hex colour or a colour
// function, else the shelf's own colour, as the application's pages draw it.
std::string colour(std::string_view c) {
  // One refused character rejects the whole value, and so does an empty one: "rgb(1, 2, 3)" is
  // kept, "red;x" becomes #0f766e.
  bool plain = !c.empty();
  for (char ch : c) {
    const auto b = static_cast<unsigned char>(ch);
    plain = plain && (std::isalnum(b) || std::string_view("#_(),.% -").find(ch) != std::string_view::npos);
  }
  return plain ? std::string(c) : std::string("#0f766e");
}

constexpr const char* kStyle =
    "@font-face{font-family:'Bengali';src:url(/_class/bengali.woff2) format('woff2')}"
    "*{box-sizing:border-box}"
    "body{margin:0;font:18px/1.5 'Bengali',sans-serif;background:#f6f1e7;color:#2b2118}"
    "header{background:#3b6e4f;color:#fff;padding:14px 16px}"
    "header h1{margin:0;font-size:24px}header p{margin:4px 0 0;font-size:16px}"
    "main{padding:12px 12px 32px;max-width:720px;margin:0 auto}"
    "h2{font-size:20px;margin:20px 4px 8px}"
    ".books{display:grid;grid-template-columns:repeat(auto-fill,minmax(140px,1fr));gap:12px}"
    ".book{display:block;background:#fff;border-radius:12px;overflow:hidden;color:inherit;"
    "text-decoration:none;box-shadow:0 1px 3px rgba(0,0,0,.15);min-height:48px}"
    ".cover{display:block;aspect-ratio:3/4;background:#ccc center/cover no-repeat}"
    ".book b{display:block;padding:8px 10px 0;font-size:17px}"
    ".book small{display:block;padding:0 10px 10px;color:#6b5d4f;font-size:15px}"
    ".chapters{list-style:none;margin:0;padding:0}"
    ".chapters a{display:flex;align-items:center;min-height:56px;margin:8px 0;padding:10px 14px;"
    "background:#fff;border-radius:12px;color:inherit;text-decoration:none;"
    "box-shadow:0 1px 3px rgba(0,0,0,.15)}"
    ".chapters b{margin-right:8px;color:#3b6e4f;white-space:nowrap}"
    ".back{display:inline-flex;align-items:center;min-height:48px;padding:0 16px;margin:0 0 4px;"
    "border-radius:24px;background:#fff;color:#3b6e4f;text-decoration:none;font-weight:bold}"
    ".empty{padding:24px 8px;font-size:18px}";

// Only the title is escaped here. The body goes in as markup, so callers must escape every piece
// of text they put into it.
std::string page(std::string_view title, std::string_view body) {
  std::string out =
      "<!doctype html>\n<html lang=\"bn\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<title>";
  out += html_escape(title);
  out += "</title><style>";
  out += kStyle;
  out += "</style></head><body>";
  out += body;
  out += "</body></html>\n";
  return out;
}

std::string count_text(std::size_t n) { return bengali_digits(std::to_string(n)) + "টি অধ্যায়"; }

}  // namespace

// A path that nothing matches, or that site_path refuses, returns the route with its default
// answer. The fixed paths are compared before site_path runs, because it refuses "/" for its empty
// remainder.
ClassRoute class_route(std::string_view method, std::string_view target, const ClassShelf& shelf) {
  ClassRoute route;
  if (method != "GET" && method != "HEAD") {
    route.answer = ClassAnswer::not_allowed;
    return route;
  }
  // The query is cut off before decoding, so an encoded "%3F" stays part of the path: "/a%3Fb?x=1"
  // becomes "/a?b".
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  const std::string decoded = percent_decode(path);
  if (decoded == "/" || decoded == "/index.html") {
    route.answer = ClassAnswer::home;
    return route;
  }
  if (decoded == kClassFontPath) {
    route.answer = ClassAnswer::font;
    return route;
  }
  const std::optional<std::string> rel = site_path(decoded);
  if (!rel) return route;
  if (decoded.starts_with(kClassBookPrefix)) {
    const std::string id = decoded.substr(std::string_view(kClassBookPrefix).size());
    for (const ClassBook& b : shelf.books) {
      if (b.id == id) {
        route.answer = ClassAnswer::book;
        route.book = id;
      }
    }
    // An unknown id ends here too, so a path under the book prefix is never looked up among the
    // site's files.
    return route;
  }
  if (is_installed_chapter_path(*rel, shelf) || shelf.files.count(*rel) > 0 ||
      is_outside_copy(*rel) || rel->starts_with("api/")) {
    route.answer = ClassAnswer::site;
    // The target is passed on as it was sent, still encoded and with its query; only the fragment
    // goes: "/book/k1?p=2#top" becomes "/book/k1?p=2".
    route.target = std::string(target.substr(0, target.find('#')));
  }
  return route;
}

std::string class_home_page(const ClassShelf& shelf) {
  std::string body =
      "<header><h1>ক্লাসের বই</h1><p>শিক্ষকের কম্পিউটারে রাখা বই। বই বেছে নিয়ে অধ্যায় খোলো।</p>"
      "</header><main>";
  if (shelf.books.empty()) body += "<p class=\"empty\">এই কম্পিউটারে এখনো কোনো বই নেই।</p>";
  std::string open_class;
  bool first = true;
  for (const ClassBook& b : shelf.books) {
    // A new heading starts whenever the label differs from the previous book's, so books of one
    // class must be neighbours or their heading repeats. The flag is needed because a first label
    // that is empty would equal the initial open_class and open no grid.
    if (first || b.class_label != open_class) {
      if (!first) body += "</div>";
      body += "<h2>" + html_escape(b.class_label) + "</h2><div class=\"books\">";
      open_class = b.class_label;
      first = false;
    }
    body += "<a class=\"book\" href=\"" + link(std::string(kClassBookPrefix) + b.id) + "\">";
    body += "<span class=\"cover\"";
    if (!b.cover.empty()) {
      // The browser turns &quot; back into quotes around the URL, while a quote in the cover path
      // itself is already percent-encoded by link and cannot end the string.
      body += " style=\"background-image:url(&quot;" + html_escape(link("/" + b.cover)) + "&quot;)\"";
    } else if (!b.color.empty()) {
      body += " style=\"background-color:" + html_escape(colour(b.color)) + "\"";
    }
    body += "></span><b>" + html_escape(b.title) + "</b><small>" + count_text(b.chapters.size()) +
            "</small></a>";
  }
  // Closes the last grid; an empty shelf has opened none.
  if (!first) body += "</div>";
  body += "</main>";
  return page("ক্লাসের বই", body);
}

std::optional<std::string> class_book_page(const ClassShelf& shelf, std::string_view id) {
  for (const ClassBook& b : shelf.books) {
    if (b.id != id) continue;
    std::string body = "<header><h1>" + html_escape(b.title) + "</h1><p>" + html_escape(b.class_label) + " · " +
                       count_text(b.chapters.size()) + "</p></header><main>" +
                       "<a class=\"back\" href=\"/\">← সব বই</a><ul class=\"chapters\">";
    for (const ClassChapter& c : b.chapters) {
      // is_installed_chapter_path accepts this link when shelf.chapters holds the key.
      body += "<li><a href=\"" + link("/book/" + c.key + "/lesson/intro") + "\"><b>" +
              html_escape(c.label) + "</b><span>" + html_escape(c.title) + "</span></a></li>";
    }
    body += "</ul></main>";
    return page(b.title, body);
  }
  return std::nullopt;
}

}  // namespace ml
