// The scheme request router: one request in, one response out, its body whole or an open file.
#include "serve/serve.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/files.h"
#include "core/hash.h"
#include "core/origin.h"
#include "core/path_rules.h"
#include "core/text.h"
#include "core/url.h"

namespace ml {

namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";

constexpr std::string_view kWebsiteOnlyRoutes[] = {
    "/login",  "/logout", "/dashboard", "/onboarding", "/admin",        "/notifications",
    "/reports", "/groups", "/mcp",       "/contact",    "/video-library",
};

constexpr const char* kWebsiteOnlyTitle = "এই অংশটি শুধু ওয়েবসাইটে";
constexpr const char* kNotDownloadedTitle = "এই অধ্যায়টি এখনো ডাউনলোড করা হয়নি";
constexpr const char* kNotDownloadedParagraph =
    "<p>অ্যাপের <b>বই ডাউনলোড</b> অংশ থেকে বইটি নামিয়ে নিলে অধ্যায়টি ইন্টারনেট ছাড়াই খুলবে।</p>";

std::string website_only_paragraph() {
  return "<p>লগইন, ড্যাশবোর্ড আর এ ধরনের পাতা ইন্টারনেটে " + website_domain() +
         " ওয়েবসাইটে খোলো। অ্যাপে আছে তোমার ডাউনলোড করা বইগুলো।</p>";
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

// The path (still percent-encoded, "/" when empty) and the query (absent without "?").
// A fragment never reaches a server, so one left in the URI is dropped.
struct UriParts {
  std::string_view path;
  std::optional<std::string_view> query;
};

UriParts split_uri(std::string_view uri) {
  if (size_t hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
  UriParts parts;
  size_t q = uri.find('?');
  if (q != std::string_view::npos) parts.query = uri.substr(q + 1);
  std::string_view before = uri.substr(0, q);
  // "scheme://authority/path": the path starts at the first "/" after the authority.
  if (size_t sep = before.find("://"); sep != std::string_view::npos && before.find('/') == sep + 1) {
    size_t path_start = before.find('/', sep + 3);
    before = path_start == std::string_view::npos ? std::string_view() : before.substr(path_start);
  }
  parts.path = before.empty() ? std::string_view("/") : before;
  return parts;
}

std::string_view strip_leading_slashes(std::string_view s) {
  size_t n = s.find_first_not_of('/');
  return n == std::string_view::npos ? std::string_view() : s.substr(n);
}

// Leading "/" removed; CDN shorthands ("npm/…", "gh/…") moved under the CDN's folder.
std::string site_relative(std::string_view path) {
  std::string_view rel = strip_leading_slashes(path);
  if (starts_with(rel, "npm/") || starts_with(rel, "gh/"))
    return std::string("_ext/") + CDN_HOST + "/" + std::string(rel);
  return std::string(rel);
}

bool is_website_only(std::string_view decoded) {
  for (std::string_view route : kWebsiteOnlyRoutes) {
    if (decoded == route) return true;
    if (decoded.size() > route.size() && starts_with(decoded, route) && decoded[route.size()] == '/')
      return true;
  }
  return false;
}

std::vector<std::string> candidates_for(const std::string& rel) {
  std::vector<std::string> out{rel};
  if (starts_with(rel, "_ext/")) return out;
  if (rel.empty() || rel.back() == '/') {
    out.push_back(rel + "index.html");
  } else {
    size_t slash = rel.rfind('/');
    std::string_view last = std::string_view(rel).substr(slash == std::string::npos ? 0 : slash + 1);
    if (last.find('.') == std::string_view::npos) {
      out.push_back(rel + ".html");
      out.push_back(rel + "/index.html");
    }
  }
  return out;
}

// The file an answer serves: text that is rewritten, read whole, or any other file,
// open for the shell to send in pieces.
struct Found {
  std::string candidate;
  std::string type;
  std::string bytes;
  std::shared_ptr<const FileReader> file;
};

// All of an open file, as it was when it was opened.
Result<std::string> read_all(const FileReader& file) {
  std::string out(static_cast<std::size_t>(file.size()), '\0');
  for (std::size_t at = 0; at < out.size();) {
    auto n = file.read_at(at, out.data() + at, std::min(kBodyPiece, out.size() - at));
    if (!n) return n.failure();
    at += *n;
  }
  return out;
}

bool is_rewritten(std::string_view type) {
  return starts_with(type, "text/html") || starts_with(type, "text/javascript") ||
         starts_with(type, "text/css");
}

// The first candidate that is a regular file, found without following a link (see
// open_file_below), read whole when it is text and kept open otherwise. A candidate
// that is missing, or not a regular file, gives way to the next; any other failure (a
// link on the way, a file that cannot be opened or read) ends the search. Under `only`,
// a candidate it does not hold is as missing.
std::optional<Found> look_up(const RouterContext& router, const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    if (router.only && router.only->count(candidate) == 0) continue;
    auto file = open_file_below(router.site_dir, candidate);
    if (!file) {
      if (file.kind() == ErrorKind::not_found) continue;
      return std::nullopt;
    }
    Found found{candidate, content_type_for(candidate), {}, nullptr};
    if (is_rewritten(found.type)) {
      auto bytes = read_all(*file);
      if (!bytes) return std::nullopt;
      found.bytes = std::move(*bytes);
    } else {
      found.file = std::make_shared<const FileReader>(std::move(*file));
    }
    return found;
  }
  return std::nullopt;
}

// Only the application's own pages may read an answer from another origin: the
// request's Origin comes back only when it is one of them.
void allow_readers(const RouterContext& router, const SchemeRequest& request, SchemeResponse& r) {
  if (router.readers.empty()) return;
  r.headers.emplace_back("Vary", "Origin");
  for (const auto& [name, value] : request.headers) {
    if (name.size() != 6 || !starts_with_nocase(name, "origin")) continue;
    if (!value.empty() && std::find(router.readers.begin(), router.readers.end(), value) != router.readers.end())
      r.headers.emplace_back("Access-Control-Allow-Origin", value);
    return;
  }
}

std::string as_text(std::string bytes) {
  return is_valid_utf8(bytes) ? std::move(bytes) : utf8_lossy(bytes);
}

SchemeResponse serve(const RouterContext& router, const SchemeRequest& request, Sender sender) {
  const UriParts uri = split_uri(request.uri);
  const std::string decoded = utf8_lossy(percent_decode(uri.path));

  // Nothing may name a file outside the site directory, or a name Windows would read
  // otherwise (see is_confined_relative_path): no ".." segment, no other separator, no
  // control character, no drive, stream or device name.
  if (std::string_view rel = strip_leading_slashes(decoded);
      !rel.empty() && !is_confined_relative_path(rel))
    return make_response(400, "text/plain", "bad path");

  if (decoded == "/" || decoded == "/index" || decoded == "/index.html")
    return make_response(200, kHtml, index_redirect_page(app_home(router)));

  if (decoded == "/_log") {
    // Any web page can send a request here; only the shell knows which are the
    // application's own.
    if (sender != Sender::app_page) return make_response(403, "text/plain", "forbidden");
    write_page_log(request.body);
    return make_response(204, "text/plain", "");
  }

  if (starts_with(decoded, "/api/"))
    return make_response(503, "application/json", "{\"error\":\"offline\"}");

  if (is_website_only(decoded))
    return make_response(200, kHtml, explain_page(router, kWebsiteOnlyTitle, website_only_paragraph()));
  if (starts_with(decoded, "/account/") || decoded == "/manifest.webmanifest" || decoded == "/sw.js")
    return make_response(200, content_type_for(decoded), "");

  std::string rel = site_relative(decoded);
  std::vector<std::string> candidates;
  if (starts_with(rel, "_ext/")) {
    // Outside files are stored under their URL's own spelling, which may carry escapes
    // ("a%20b.js") or not ("a b.js", a Bengali name): the path as the request spells
    // it is tried first, then its decoded form. An escaped "/" stays escaped in both,
    // so it never becomes a separator.
    const auto ext_name = [&](std::string path) {
      if (uri.query) path += ext_query_mark(*uri.query);
      if (path.back() == '/') path += "index";
      return path;
    };
    for (std::string form : {site_relative(uri.path),
                             site_relative(utf8_lossy(percent_decode(uri.path, bytes_of("/"))))}) {
      if (!starts_with(form, "_ext/") || !is_confined_relative_path(form)) continue;
      form = ext_name(std::move(form));
      if (std::find(candidates.begin(), candidates.end(), form) == candidates.end())
        candidates.push_back(std::move(form));
    }
    if (candidates.empty()) candidates.push_back(ext_name(rel));
    rel = candidates.front();
  } else {
    candidates = candidates_for(rel);
  }

  if (std::optional<Found> found = look_up(router, candidates)) {
    if (found->file) {
      SchemeResponse r = make_response(200, std::move(found->type), "");
      r.file = std::move(found->file);
      return r;
    }
    std::string text = rewrite_external_urls(as_text(std::move(found->bytes)));
    if (starts_with(found->type, "text/html") && starts_with(found->candidate, "book/"))
      text = inject_home_link(text);
    return make_response(200, std::move(found->type), std::move(text));
  }

  if (starts_with(rel, "book/") &&
      (rel.find("/lesson/") != std::string::npos || rel.find('.') == std::string::npos))
    return make_response(404, kHtml, explain_page(router, kNotDownloadedTitle, kNotDownloadedParagraph));
  return make_response(404, "text/plain; charset=utf-8", "not downloaded: " + decoded);
}

}  // namespace

std::string page_log_line(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::string line = "[page] ";
  const std::size_t limit = line.size() + kPageLogMax;
  for (std::size_t i = 0; i < valid.size();) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    const std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    std::string piece = valid.substr(i, length);
    unsigned control = 0x100;  // none
    if (byte < 0x20 || byte == 0x7F) control = byte;
    if (byte == 0xC2 && static_cast<unsigned char>(valid[i + 1]) < 0xA0)
      control = static_cast<unsigned char>(valid[i + 1]);  // U+0080 to U+009F
    if (control < 0x100) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", control);
      piece = escaped;
    }
    if (line.size() + piece.size() > limit) {
      line += "…";
      break;
    }
    line += piece;
    i += length;
  }
  line += '\n';
  return line;
}

void write_page_log(std::string_view text) {
  const std::string line = page_log_line(text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string ext_query_mark(std::string_view query) {
  return "@q" + sha256_hex(query).substr(0, 12);
}

std::uint64_t body_size(const SchemeResponse& response) {
  return response.file ? response.file->size() : response.body.size();
}

Result<std::string> read_whole_body(const SchemeResponse& response) {
  if (!response.file) return response.body;
  return read_all(*response.file);
}

SchemeResponse serve_request(const RouterContext& router, const SchemeRequest& request,
                             Sender sender) {
  try {
    SchemeResponse r = serve(router, request, sender);
    allow_readers(router, request, r);
    return r;
  } catch (...) {
    // Out of memory, in practice. A bare 404 needs no allocation.
    SchemeResponse r;
    r.status = 404;
    return r;
  }
}

}  // namespace ml
