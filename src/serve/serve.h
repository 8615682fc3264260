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

// Never throws, never writes a file, never uses the network.
SchemeResponse serve_request(const AppState& app, const SchemeRequest& request);

SchemeResponse make_response(int status, std::string content_type, std::string body);
std::string content_type_for(std::string_view path);

std::string rewrite_external_urls(std::string_view text);
std::string inject_home_link(std::string_view html);
std::string explain_page(const AppState& app, std::string_view title, std::string_view paragraph);

}  // namespace ml
