#pragma once
// The local content server: answers every request of the `mirolanta` scheme from
// the site directory, offline, and rewrites the pages it serves a little.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ml {

struct AppState;

struct SchemeRequest {
  std::string method;
  std::string uri;  // the full URI, "mirolanta://localhost/book/k/lesson/intro?x" or "http://h:p/…"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent
  std::string body;
};

// Never throws, never writes a file, never uses the network. Safe to call from
// several threads at once; reads only `site_dir` and `pages_origin` of the state.
// The URI may be absolute ("scheme://authority/path?query") or just "/path?query".
SchemeResponse serve_request(const AppState& app, const SchemeRequest& request);

// Exactly three headers, in this order: Content-Type, Access-Control-Allow-Origin "*",
// Cache-Control "no-cache".
SchemeResponse make_response(int status, std::string content_type, std::string body);
std::string content_type_for(std::string_view path);

// "https://" + host + "/" becomes "/_ext/" + host + "/" for the three outside hosts.
std::string rewrite_external_urls(std::string_view text);
// The home link (and the rule hiding `.mlr-btn`) before the last "</body>", or at the end.
std::string inject_home_link(std::string_view html);
// A complete explanation page with a back link to the shelf of the current application home.
std::string explain_page(const AppState& app, std::string_view title, std::string_view paragraph);

// The page served at "/", "/index" and "/index.html": it replaces itself with the
// shelf of `home`, or with the book page a "#class-N/slug" fragment names.
std::string index_redirect_page(std::string_view home);

}  // namespace ml
