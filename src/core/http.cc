// The platform-neutral half of the HTTP client: statuses and their phrases, the
// confinement of file:// reads, and whole and streamed GETs as single transfers of the
// platform's engine.
#include "core/http.h"

#include <algorithm>
#include <chrono>

#include "core/path_rules.h"
#include "core/text.h"
#include "core/transfers.h"
#include "core/url.h"

namespace ml {

// The phrase is looked up by number, so whatever wording the server put in its own status line
// never reaches a caller. run_one fills HttpResponse::reason from here.
std::string reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

bool is_file_url(std::string_view url) { return starts_with_nocase(url, "file:"); }

// A success status is not singled out: 200 would come back as server_status, so call this only
// once the status is known to be a failure.
ErrorKind status_kind(long status) {
  return status == 404 || status == 410 ? ErrorKind::not_found : ErrorKind::server_status;
}

std::string file_url_path(std::string_view url) {
  // Seven characters are dropped without being looked at. The min keeps substr from throwing on a
  // shorter URL, which gives an empty path instead.
  std::string_view rest = url.substr(std::min<size_t>(url.size(), 7));  // after "file://"
  return percent_decode(rest.substr(0, rest.find_first_of("?#")));
}

bool is_under_file_root(std::string_view url, std::string_view root) {
  if (root.empty() || !is_file_url(root) || root.back() != '/' || url.size() <= root.size() ||
      url.substr(0, root.size()) != root)
    return false;
  std::string_view rest = url.substr(root.size());
  return is_confined_relative_path(percent_decode(rest.substr(0, rest.find_first_of("?#"))));
}

std::string oversized_body_text(std::uint64_t limit) {
  return "Maximum file size exceeded (more than " + std::to_string(limit) + " bytes)";
}

// This only raises a flag that is never lowered again. run_one reads it between waits, so a
// transfer under way notices once its current wait returns.
void HttpClient::stop() noexcept { stopped_.store(true); }

namespace {

using namespace std::chrono_literals;

// Runs one transfer to its end in turns of a tenth of a second, asking at each whether
// to stop, so a stop is seen that soon even while nothing arrives.
Result<HttpResponse> run_one(const HttpClient& client, const std::atomic<bool>& client_stopped,
                             const std::string& url, const RequestOptions& opts,
                             std::function<bool(std::string_view)> sink,
                             const std::function<bool()>& keep_going) {
  const Error stopped{HttpClient::kStoppedByCaller, ErrorKind::cancelled};
  // An empty keep_going is skipped, because calling an empty std::function throws.
  auto told_to_stop = [&] { return client_stopped.load() || (keep_going && !keep_going()); };
  // Asked before anything is set up, so a stopped client starts no transfer.
  if (told_to_stop()) return stopped;
  // The set lives only for this call. Leaving by any return destroys it and the transfer with it,
  // so the sink's references into the caller's frame are not used afterwards.
  auto set = TransferSet::create(client);
  if (!set) return set.failure();
  TransferHandler handler;
  handler.on_body = std::move(sink);
  if (auto started = (*set)->start(TransferRequest{url, opts}, std::move(handler)); !started)
    return started.failure();
  for (;;) {
    // The tenth of a second is the longest quiet wait, not a fixed delay: activity on the transfer
    // ends it sooner.
    auto done = (*set)->wait(100ms);
    if (!done) return done.failure();
    // One transfer was started, so a non-empty list holds just its outcome. An empty one means
    // that the turn passed with the transfer still running.
    if (!done->empty()) {
      const TransferOutcome& o = done->front();
      if (o.stopped) return stopped;
      if (o.error) return *o.error;
      return HttpResponse{o.status, reason_phrase(o.status), {}};
    }
    // Asked after the outcome is looked at, so a transfer that finished in the same turn as a stop
    // still returns its result.
    if (told_to_stop()) return stopped;
  }
}

}  // namespace

Result<HttpResponse> HttpClient::get(const std::string& url, const RequestOptions& opts) {
  std::string body;
  auto res = run_one(*this, stopped_, url, opts,
                     [&](std::string_view piece) {
                       // Pieces are always accepted. Memory is bounded only by opts.max_body,
                       // which the platform's side enforces; with 0 the body may grow without
                       // limit.
                       body.append(piece);
                       return true;
                     },
                     {});
  // Bytes gathered before a failure are dropped with the local string, so a caller never sees part
  // of a body as a response.
  if (res && res->status >= 200 && res->status <= 299) res->body = std::move(body);
  return res;
}

Result<HttpResponse> HttpClient::get_streamed(
    const std::string& url, const RequestOptions& opts,
    const std::function<bool(std::string_view)>& on_chunk,
    const std::function<bool()>& keep_going) {
  // Without an on_chunk the body is still read to its end, and each piece is discarded.
  return run_one(*this, stopped_, url, opts,
                 [&](std::string_view piece) { return !on_chunk || on_chunk(piece); }, keep_going);
}

}  // namespace ml
