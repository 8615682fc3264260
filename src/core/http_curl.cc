// The HTTP client and its transfers on libcurl: one share handle per client (DNS
// answers, TLS sessions and connections, each behind its own lock), and one multi
// handle per TransferSet, driven by the thread that owns the set and touched by no
// other but for curl_multi_wakeup.
#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "core/files.h"
#include "core/http.h"
#include "core/text.h"
#include "core/transfers.h"

namespace ml {

namespace {

// libcurl's process-wide set-up, done once before the first client.
struct CurlGlobal {
  CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
};

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<std::mutex*>(user)[data].lock();
}
void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<std::mutex*>(user)[data].unlock();
}

// The client's text for a failed transfer: curl's description of `code`, followed by
// the error buffer's detail in parentheses when there is one.
std::string error_text(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail && *detail) {
    std::string d = detail;
    while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.pop_back();
    if (!d.empty() && d != text) text += " (" + d + ")";
  }
  return text;
}

// Where a read of something in the folder that is not a regular file is sent instead: a
// name that no open can succeed on ("not a directory"), so curl fails at once as for a
// file that cannot be read, and the thing itself is never opened.
constexpr const char* kUnopenableFile = "file:///dev/null/";

// The size of the pieces a body arrives in.
constexpr long kBodyPiece = 128 * 1024;

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct HttpClient::Platform {
  CURLSH* share = nullptr;
  std::mutex share_locks[CURL_LOCK_DATA_LAST];
  curl_slist* resolve_list = nullptr;

  ~Platform() {
    if (share) curl_share_cleanup(share);
    curl_slist_free_all(resolve_list);
  }
};

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientConfig config) {
  static CurlGlobal global;
  if (global.code != CURLE_OK) return Error{curl_easy_strerror(global.code)};
  auto platform = std::make_unique<Platform>();
  platform->share = curl_share_init();
  if (!platform->share) return Error{"the HTTP client cannot be set up"};
  CURLSH* share = platform->share;
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_share);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_share);
  curl_share_setopt(share, CURLSHOPT_USERDATA, static_cast<void*>(platform->share_locks));
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  for (const auto& pin : config.resolve) {
    curl_slist* next = curl_slist_append(platform->resolve_list, pin.c_str());
    if (!next) return Error{curl_easy_strerror(CURLE_OUT_OF_MEMORY)};
    platform->resolve_list = next;
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(config), std::move(platform)));
}

HttpClient::HttpClient(HttpClientConfig config, std::unique_ptr<Platform> platform)
    : config_(std::move(config)), platform_(std::move(platform)) {}

HttpClient::~HttpClient() = default;

namespace {

// Applies the client's settings and the request's to an easy handle.
void configure(CURL* easy, const HttpClient& client, const TransferRequest& request) {
  const std::string& url = request.url;
  const RequestOptions& opts = request.options;
  const HttpClientConfig& config = client.config();
  const HttpClient::Platform& platform = client.platform();
  // A file is read only under the folder the caller vouches for; anything else with the
  // file scheme is refused by curl as an unsupported protocol.
  const bool chosen_file = is_under_file_root(url, opts.file_root);
  // And only a regular file, links followed: a named pipe would hold curl's open until
  // a writer comes, and a device such as /dev/zero never ends. Such a thing reads as
  // missing (404), as every other file that cannot be read does. The root is a
  // "file:///" URL, so the rest after "file://" is the absolute path.
  const bool refused = chosen_file &&
                       (!starts_with_nocase(url, "file://") || !is_regular_file_at(file_url_path(url)));
  curl_easy_setopt(easy, CURLOPT_URL, refused ? kUnopenableFile : url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  const std::string& agent = opts.user_agent ? *opts.user_agent : config.user_agent;
  curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, platform.share);
  // One request per connection at a time: connections in the shared cache are then
  // handed from thread to thread whole, never multiplexed across threads.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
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
  if (!config.extra_ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, config.extra_ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  if (platform.resolve_list) curl_easy_setopt(easy, CURLOPT_RESOLVE, platform.resolve_list);
  // A body announced longer than the limit fails before it is read.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opts.max_body));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBodyPiece);
  if (request.fresh_connection) {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
}

// The request's own headers: the range it asks for and the validator it holds for.
// nullptr when there are none (a file is always read whole).
curl_slist* range_headers(const TransferRequest& request) {
  if (request.range_from == 0 || is_file_url(request.url)) return nullptr;
  curl_slist* list = curl_slist_append(nullptr, ("Range: bytes=" + std::to_string(request.range_from) + "-").c_str());
  if (list && !request.if_range.empty()) {
    curl_slist* next = curl_slist_append(list, ("If-Range: " + request.if_range).c_str());
    if (!next) {
      curl_slist_free_all(list);
      return nullptr;
    }
    list = next;
  }
  return list;
}

// The value of a header line "Name: value\r\n" (trimmed), when its name is `name`.
std::optional<std::string> header_value(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || !starts_with_nocase(line, name) || line[name.size()] != ':')
    return std::nullopt;
  std::string_view v = line.substr(name.size() + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  return std::string(v);
}

// One transfer under way and what its callbacks have seen.
struct Running {
  TransferId id = 0;
  CURL* easy = nullptr;
  TransferHandler handler;
  bool file = false;  // reads a file: no headers, no status of its own
  std::uint64_t max_body = 0;
  std::uint64_t body_bytes = 0;
  long status = 0;  // of the last complete header block
  bool location_seen = false;
  bool announced = false;  // on_response has run
  bool stopped = false;    // a callback returned false
  bool stopped_for_status = false;
  bool too_large = false;
  ResponseHead head;  // the validators and range of the latest header block
  curl_slist* headers = nullptr;  // the request's own, freed with the transfer
  char errbuf[CURL_ERROR_SIZE] = {0};
  ~Running() { curl_slist_free_all(headers); }
};

// The final answer's headers are known: a body announced beyond the limit ends the
// transfer here, else the owner hears of them. False stops the transfer.
bool announce(Running& t, long status) {
  t.announced = true;
  curl_off_t length = -1;
  curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (t.max_body && length >= 0 && static_cast<std::uint64_t>(length) > t.max_body) {
    t.too_large = true;
    return false;
  }
  t.head.status = status;
  if (length >= 0) t.head.length = static_cast<std::uint64_t>(length);
  if (t.handler.on_response && !t.handler.on_response(t.head)) {
    t.stopped = true;
    return false;
  }
  return true;
}

// At the end of each response's headers: a final non-2xx status stops the transfer
// before its body, so an error page is never downloaded.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Running*>(user);
  std::string_view line(data, size * n);
  if (starts_with_nocase(line, "http/")) {
    t.location_seen = false;
    t.head = ResponseHead{};
  } else if (starts_with_nocase(line, "location:")) {
    t.location_seen = true;
  } else if (auto etag = header_value(line, "etag")) {
    t.head.etag = std::move(*etag);
  } else if (auto modified = header_value(line, "last-modified")) {
    t.head.last_modified = std::move(*modified);
  } else if (auto range = header_value(line, "content-range")) {
    t.head.content_range = std::move(*range);
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    // No response code yet: these were a proxy's headers opening the tunnel (its
    // refusal fails the transfer on its own), never the server's answer.
    if (status == 0) return line.size();
    t.status = status;
    if (status >= 100 && status < 200) return line.size();
    if (is_followed_redirect(status) && t.location_seen) return line.size();
    if (status < 200 || status > 299) {
      t.stopped_for_status = true;
      return 0;
    }
    if (!announce(t, status)) return 0;
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Running*>(user);
  std::string_view piece(data, size * n);
  // A file that is being read has been found: that is its success.
  if (!t.announced && !announce(t, t.file ? 200 : t.status)) return 0;
  t.body_bytes += piece.size();
  if (t.max_body && t.body_bytes > t.max_body) {
    t.too_large = true;
    return 0;
  }
  if (t.handler.on_body && !t.handler.on_body(piece)) {
    t.stopped = true;
    return 0;
  }
  return piece.size();
}

// What a finished transfer comes to.
TransferOutcome outcome(Running& t, CURLcode rc) {
  TransferOutcome o;
  o.id = t.id;
  if (t.file) {
    // A file carries no status: one that opened is 200, one that cannot be read 404.
    if (rc == CURLE_OK && !t.announced && !announce(t, 200)) rc = CURLE_WRITE_ERROR;
    if (t.announced || rc == CURLE_OK) {
      o.status = 200;
    } else if (rc == CURLE_FILE_COULDNT_READ_FILE) {
      o.status = 404;
      return o;
    }
  } else {
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &o.status);
  }
  if (t.stopped_for_status) {
    o.status = t.status;
  } else if (t.stopped) {
    o.stopped = true;
  } else if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    o.error = Error{oversized_body_text(t.max_body), ErrorKind::bad_document};
  } else if (rc != CURLE_OK) {
    o.error = Error{error_text(rc, t.errbuf), ErrorKind::network};
  }
  return o;
}

}  // namespace

struct TransferSet::Impl {
  const HttpClient* client = nullptr;
  CURLM* multi = nullptr;
  std::vector<std::unique_ptr<Running>> running;
  std::vector<CURL*> idle;  // easy handles of finished transfers, for the next ones
  TransferId next_id = 1;

  ~Impl() {
    for (auto& t : running) {
      curl_multi_remove_handle(multi, t->easy);
      curl_easy_cleanup(t->easy);
    }
    for (CURL* e : idle) curl_easy_cleanup(e);
    if (multi) curl_multi_cleanup(multi);
  }

  // Settles every transfer curl reports done.
  void collect(std::vector<TransferOutcome>& done) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = std::find_if(running.begin(), running.end(),
                             [&](const auto& t) { return t->easy == msg->easy_handle; });
      if (it == running.end()) continue;
      const CURLcode rc = msg->data.result;
      Running& t = **it;
      done.push_back(outcome(t, rc));
      curl_multi_remove_handle(multi, t.easy);
      idle.push_back(t.easy);
      running.erase(it);
    }
  }

  Status perform(std::vector<TransferOutcome>& done) {
    int still_running = 0;
    if (CURLMcode rc = curl_multi_perform(multi, &still_running); rc != CURLM_OK)
      return Error{curl_multi_strerror(rc), ErrorKind::network};
    collect(done);
    return Unit{};
  }
};

TransferSet::TransferSet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TransferSet::~TransferSet() = default;

Result<std::unique_ptr<TransferSet>> TransferSet::create(const HttpClient& client) {
  auto impl = std::make_unique<Impl>();
  impl->client = &client;
  impl->multi = curl_multi_init();
  if (!impl->multi) return Error{"out of memory"};
  return std::unique_ptr<TransferSet>(new TransferSet(std::move(impl)));
}

Result<TransferId> TransferSet::start(const TransferRequest& request, TransferHandler handler) {
  Impl& s = *impl_;
  CURL* easy = nullptr;
  if (!s.idle.empty()) {
    easy = s.idle.back();
    s.idle.pop_back();
    curl_easy_reset(easy);
  } else {
    easy = curl_easy_init();
    if (!easy) return Error{"out of memory"};
  }
  auto t = std::make_unique<Running>();
  t->id = s.next_id++;
  t->easy = easy;
  t->handler = std::move(handler);
  t->file = is_file_url(request.url);
  t->max_body = request.options.max_body;
  configure(easy, *s.client, request);
  t->headers = range_headers(request);
  if (t->headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
  if (curl_multi_add_handle(s.multi, easy) != CURLM_OK) {
    curl_easy_cleanup(easy);
    return Error{"out of memory"};
  }
  const TransferId id = t->id;
  s.running.push_back(std::move(t));
  return id;
}

Result<std::vector<TransferOutcome>> TransferSet::wait(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  std::vector<TransferOutcome> done;
  if (auto st = s.perform(done); !st) return st.failure();
  if (!done.empty()) return done;
  const int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, timeout.count()));
  if (CURLMcode rc = curl_multi_poll(s.multi, nullptr, 0, ms, nullptr); rc != CURLM_OK)
    return Error{curl_multi_strerror(rc), ErrorKind::network};
  if (auto st = s.perform(done); !st) return st.failure();
  return done;
}

void TransferSet::wake() noexcept { (void)curl_multi_wakeup(impl_->multi); }

}  // namespace ml
