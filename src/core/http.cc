#include "core/http.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/files.h"
#include "core/text.h"
#include "core/url.h"

namespace ml {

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

std::optional<long> file_read_status(CURLcode code) {
  if (code == CURLE_OK) return 200;
  if (code == CURLE_FILE_COULDNT_READ_FILE) return 404;
  return std::nullopt;
}

ErrorKind status_kind(long status) {
  return status == 404 || status == 410 ? ErrorKind::not_found : ErrorKind::server_status;
}

std::string HttpClient::error_text(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail && *detail) {
    std::string d = detail;
    while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.pop_back();
    if (!d.empty() && d != text) text += " (" + d + ")";
  }
  return text;
}

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<std::mutex*>(user)[data].lock();
}
void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<std::mutex*>(user)[data].unlock();
}

// libcurl's process-wide set-up, done once before the first client.
struct CurlGlobal {
  CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
};

// Everything one transfer's callbacks need.
struct Transfer {
  CURL* easy = nullptr;
  bool collect = false;  // keep the 2xx body in `body`
  std::string body;
  const std::function<bool(std::string_view)>* on_chunk = nullptr;
  const std::function<bool()>* keep_going = nullptr;
  const std::atomic<bool>* client_stopped = nullptr;  // the client's own stop
  bool location_seen = false;
  long status = 0;
  bool stopped_for_status = false;
  bool stopped_by_caller = false;
  std::uint64_t max_body = 0;  // 0 = any length
  std::uint64_t body_bytes = 0;
  bool too_large = false;
  char errbuf[CURL_ERROR_SIZE] = {0};
};

// A URL's path part (up to "?" or "#") decoded as curl decodes it before it opens a file.
std::string decoded_path(std::string_view rest) {
  return percent_decode(rest.substr(0, rest.find_first_of("?#")));
}

// True when `url` names a file inside the folder `root` (a file:// URL ending in "/"):
// the rest, decoded as curl decodes it before it opens the file, is a confined path.
bool is_under_file_root(std::string_view url, std::string_view root) {
  if (root.empty() || !is_file_url(root) || root.back() != '/' || url.size() <= root.size() ||
      url.substr(0, root.size()) != root)
    return false;
  return is_confined_relative_path(decoded_path(url.substr(root.size())));
}

// Where a read of something in the folder that is not a regular file is sent instead: a
// name that no open can succeed on ("not a directory"), so curl fails at once as for a
// file that cannot be read, and the thing itself is never opened.
constexpr const char* kUnopenableFile = "file:///dev/null/";

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// At the end of each response's headers: a final non-2xx status stops the transfer
// before its body, so an error page is never downloaded.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (starts_with_nocase(line, "http/")) {
    t->location_seen = false;
  } else if (starts_with_nocase(line, "location:")) {
    t->location_seen = true;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // No response code yet: these were a proxy's headers opening the tunnel (its
    // refusal fails the transfer on its own), never the server's answer.
    if (status == 0) return line.size();
    t->status = status;
    if (status >= 100 && status < 200) return line.size();
    if (is_followed_redirect(status) && t->location_seen) return line.size();
    if (status < 200 || status > 299) {
      t->stopped_for_status = true;
      return 0;
    }
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view piece(data, size * n);
  t->body_bytes += piece.size();
  if (t->max_body && t->body_bytes > t->max_body) {
    t->too_large = true;
    return 0;
  }
  if (t->collect) {
    t->body.append(piece);
  } else if (t->on_chunk && *t->on_chunk && !(*t->on_chunk)(piece)) {
    t->stopped_by_caller = true;
    return 0;
  }
  return piece.size();
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->keep_going && *t->keep_going && !(*t->keep_going)()) {
    t->stopped_by_caller = true;
    return 1;
  }
  return 0;
}

}  // namespace

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientConfig config) {
  static CurlGlobal global;
  if (global.code != CURLE_OK) return Error{curl_easy_strerror(global.code)};
  std::shared_ptr<HttpClient> client(new HttpClient(std::move(config)));
  if (!client->share_) return Error{"the HTTP client cannot be set up"};
  for (const auto& pin : client->config_.resolve) {
    curl_slist* next = curl_slist_append(client->resolve_list_, pin.c_str());
    if (!next) return Error{curl_easy_strerror(CURLE_OUT_OF_MEMORY)};
    client->resolve_list_ = next;
  }
  return client;
}

HttpClient::HttpClient(HttpClientConfig config) : config_(std::move(config)) {
  share_ = curl_share_init();
  if (!share_) return;
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock_share);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock_share);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, static_cast<void*>(share_locks_));
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

void HttpClient::stop() noexcept { stopped_.store(true); }

HttpClient::~HttpClient() {
  if (share_) curl_share_cleanup(share_);
  curl_slist_free_all(resolve_list_);
}

void HttpClient::configure(CURL* easy, const std::string& url, const RequestOptions& opts) const {
  // A file is read only under the folder the caller vouches for; anything else with the
  // file scheme is refused by curl as an unsupported protocol.
  const bool chosen_file = is_under_file_root(url, opts.file_root);
  // And only a regular file, links followed: a named pipe would hold curl's open until
  // a writer comes, and a device such as /dev/zero never ends. Such a thing reads as
  // missing (404), as every other file that cannot be read does. The root is a
  // "file:///" URL, so the rest after "file://" is the absolute path.
  const bool refused = chosen_file && (!starts_with_nocase(url, "file://") ||
                                       !is_regular_file_at(decoded_path(std::string_view(url).substr(7))));
  curl_easy_setopt(easy, CURLOPT_URL, refused ? kUnopenableFile : url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  const std::string& agent = opts.user_agent ? *opts.user_agent : config_.user_agent;
  curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  // One request per connection at a time: connections in the shared cache are then
  // handed from thread to thread whole, never multiplexed across threads.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(config_.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.total_timeout.count()));
  if (opts.idle_timeout.count() > 0) {
    // No byte for the whole window: curl ends the transfer as timed out.
    long secs = static_cast<long>((opts.idle_timeout.count() + 999) / 1000);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, secs);
  } else {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 0L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 0L);
  }
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, chosen_file ? "file" : "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  const bool secure = starts_with_nocase(url, "https:");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!config_.extra_ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, config_.extra_ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  if (resolve_list_) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve_list_);
  // A body announced longer than the limit fails before it is read.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opts.max_body));
}

namespace {

std::string too_large_text(std::uint64_t limit) {
  return HttpClient::error_text(CURLE_FILESIZE_EXCEEDED, nullptr) + " (more than " +
         std::to_string(limit) + " bytes)";
}

bool told_to_stop(const Transfer& t) {
  return (t.client_stopped && t.client_stopped->load()) ||
         (t.keep_going && *t.keep_going && !(*t.keep_going)());
}

// Runs the transfer in short turns, asking at each whether to stop, so a stop is seen
// within a tenth of a second even while nothing arrives (curl's own wait would ask
// only once a second).
CURLcode perform(CURL* easy, Transfer& t) {
  if (told_to_stop(t)) {
    t.stopped_by_caller = true;
    return CURLE_ABORTED_BY_CALLBACK;
  }
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_OUT_OF_MEMORY;
  }
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      rc = CURLE_OUT_OF_MEMORY;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
      break;
    }
    if (told_to_stop(t)) {
      t.stopped_by_caller = true;
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    (void)curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  return rc;
}

Result<HttpResponse> run(CURL* easy, Transfer& t) {
  t.easy = easy;
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  if (t.keep_going && *t.keep_going) {
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  }
  CURLcode rc = perform(easy, t);
  if (t.stopped_for_status) return HttpResponse{t.status, reason_phrase(t.status), {}};
  if (t.stopped_by_caller) return Error{HttpClient::kStoppedByCaller, ErrorKind::cancelled};
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return Error{too_large_text(t.max_body), ErrorKind::bad_document};
  long status = 0;
  char* scheme = nullptr;
  curl_easy_getinfo(easy, CURLINFO_SCHEME, &scheme);
  if (scheme && is_file_url(std::string(scheme) + ":")) {
    if (auto file_status = file_read_status(rc)) {
      status = *file_status;
      if (status != 200) return HttpResponse{status, reason_phrase(status), {}};
      rc = CURLE_OK;
    }
  }
  if (rc != CURLE_OK) return Error{HttpClient::error_text(rc, t.errbuf), ErrorKind::network};
  if (status == 0) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  HttpResponse res{status, reason_phrase(status), {}};
  if (status >= 200 && status <= 299) res.body = std::move(t.body);
  return res;
}

struct EasyHandle {
  CURL* h = curl_easy_init();
  ~EasyHandle() {
    if (h) curl_easy_cleanup(h);
  }
};

}  // namespace

Result<HttpResponse> HttpClient::get(const std::string& url, const RequestOptions& opts) {
  EasyHandle easy;
  if (!easy.h) return Error{curl_easy_strerror(CURLE_FAILED_INIT)};
  configure(easy.h, url, opts);
  Transfer t;
  t.client_stopped = &stopped_;
  t.collect = true;
  t.max_body = opts.max_body;
  return run(easy.h, t);
}

Result<HttpResponse> HttpClient::get_streamed(
    const std::string& url, const RequestOptions& opts,
    const std::function<bool(std::string_view)>& on_chunk,
    const std::function<bool()>& keep_going) {
  EasyHandle easy;
  if (!easy.h) return Error{curl_easy_strerror(CURLE_FAILED_INIT)};
  configure(easy.h, url, opts);
  Transfer t;
  t.client_stopped = &stopped_;
  t.on_chunk = &on_chunk;
  t.keep_going = &keep_going;
  t.max_body = opts.max_body;
  return run(easy.h, t);
}

}  // namespace ml
