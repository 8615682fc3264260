// The two URL schemes of the desktop window. "mirolanta-app" serves the embedded
// pages from memory on the main thread; "mirolanta" keeps one record per request,
// filled on the main thread, served by `serve_request` on the request pool, and
// answered on the main thread, unless the window has closed in between.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "app/paths.h"
#include "serve/serve.h"
#include "shell/embed/pages.h"
#include "shell/gtk/desktop.h"
#include "shell/gtk/desktop_internal.h"

namespace ml {

// One content request from its arrival to its answer.
struct SchemeCall {
  GObjectPtr<WebKitURISchemeRequest> request;  // main thread only; empty once answered
  GObjectPtr<GInputStream> body;               // read on the pool, released on the main thread
  SchemeRequest copy;                          // what the pool serves
  SchemeResponse response;                     // written by the pool
};

namespace {

// A file answer is a stream over the open file with its length given, read in pieces
// as the web view takes them; any other answer is its body from memory.
GObjectPtr<GInputStream> body_stream(const SchemeResponse& response) {
  if (response.file) return GObjectPtr<GInputStream>(new_file_stream(response.file));
  g_autoptr(GBytes) bytes = g_bytes_new(response.body.data(), response.body.size());
  return GObjectPtr<GInputStream>(g_memory_input_stream_new_from_bytes(bytes));
}

void finish(WebKitURISchemeRequest* request, const SchemeResponse& response) {
  GObjectPtr<GInputStream> stream = body_stream(response);
  g_autoptr(WebKitURISchemeResponse) answer =
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body_size(response)));
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(answer, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer);
}

// Reads the request body (the web view hands it over as an in-memory stream), at most
// kMaxRequestBody bytes of it: nullopt when it is longer, whose rest is never copied.
std::optional<std::string> read_body(GInputStream* body) {
  std::string out;
  if (!body) return out;
  char buffer[16384];
  for (;;) {
    gssize n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    if (out.size() + static_cast<std::size_t>(n) > kMaxRequestBody) return std::nullopt;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

void answer_page(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  SchemeResponse response;
  if (auto page = lookup_page(path ? path : "/")) {
    response = SchemeResponse{200,
                              {{"Content-Type", page->content_type}, {"Cache-Control", "no-cache"}},
                              std::move(page->bytes)};
  } else {
    response = SchemeResponse{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "not found"};
  }
  finish(request, response);
}

// Back on the main thread once the pool has served `call`: answers it unless the
// window's closing answered it first, and lets go of its references.
void close_call(Desktop& desktop, const std::shared_ptr<SchemeCall>& call) {
  if (call->request) finish(call->request.get(), call->response);
  call->request.reset();
  call->body.reset();
  std::erase(desktop.open_calls, call);
}

// Whether `url` lies under one of the window's two origins.
bool own_page(std::string_view url) {
  for (std::string_view origin : {kDesktopPagesOrigin, kDesktopContentBase})
    if (url.starts_with(origin) && (url.size() == origin.size() || url[origin.size()] == '/')) return true;
  return false;
}

// Who sent a request, as far as the window tells. Any page the window shows, or one
// framed in a lesson, can send requests here, and WebKit gives a "no-cors" request no
// Origin; but every request a page makes here names that page as its Referer (even when
// the page asks for none), and a page cannot name another. So only a request whose
// Referer, and Origin where there is one, lie under the window's own origins comes from
// the application's pages.
Sender sender(const SchemeRequest& request) {
  bool own_referer = false;
  for (const auto& [name, value] : request.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Origin") == 0 && !own_page(value)) return Sender::anyone;
    if (g_ascii_strcasecmp(name.c_str(), "Referer") == 0) own_referer = own_page(value);
  }
  return own_referer ? Sender::app_page : Sender::anyone;
}

void hand_to_pool(Desktop& desktop, WebKitURISchemeRequest* request) {
  auto call = std::make_shared<SchemeCall>();
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  call->copy.method = method ? method : "GET";
  call->copy.uri = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    const char* name;
    const char* value;
    soup_message_headers_iter_init(&it, headers);
    while (soup_message_headers_iter_next(&it, &name, &value)) call->copy.headers.emplace_back(name, value);
  }
  call->body.reset(webkit_uri_scheme_request_get_http_body(request));  // a new reference
  call->request = hold(request);
  desktop.open_calls.push_back(call);

  try {
    desktop.requests->post([&desktop, call] {
      try {
        if (auto body = read_body(call->body.get())) {
          call->copy.body = std::move(*body);
          call->response = serve_request(router_context(*desktop.app), call->copy, sender(call->copy));
        } else {
          call->response = make_response(413, "text/plain; charset=utf-8", "request body too large");
        }
      } catch (...) {
        call->response = make_response(500, "text/plain", "internal error");
      }
      on_main([&desktop, call] { close_call(desktop, call); });
    });
  } catch (...) {
    std::erase(desktop.open_calls, call);
    throw;
  }
}

// The web view calls these from C: nothing may escape them, and every request is
// answered exactly once.
void on_pages_request(WebKitURISchemeRequest* request, gpointer) {
  try {
    answer_page(request);
  } catch (...) {
    finish(request, make_response(500, "text/plain", "internal error"));
  }
}

void on_content_request(WebKitURISchemeRequest* request, gpointer data) {
  try {
    hand_to_pool(*static_cast<Desktop*>(data), request);
  } catch (...) {
    finish(request, make_response(500, "text/plain", "internal error"));
  }
}

}  // namespace

void cancel_scheme_calls(Desktop& desktop) {
  for (const auto& call : desktop.open_calls) {
    if (!call->request) continue;
    g_autoptr(GError) error =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the window has closed");
    webkit_uri_scheme_request_finish_error(call->request.get(), error);
    call->request.reset();
  }
}

void register_schemes(Desktop& desktop, WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kDesktopPagesScheme, on_pages_request, nullptr,
                                         nullptr);
  webkit_web_context_register_uri_scheme(context, kSchemeName, on_content_request, &desktop,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {kDesktopPagesScheme, kSchemeName}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

}  // namespace ml
