// The HTTP client and its transfers on WinHTTP: one session per client (its connection
// pool shared by every request), TLS by Schannel against the system's store, and each
// transfer an asynchronous request. WinHTTP's callbacks only post what happened to the
// set's mailbox; the thread that owns the set answers each event in wait(), runs the
// owner's callbacks there and asks for the next piece, so a body is read no faster than
// its owner takes it. Closing a request's handle from that thread (a stop, a limit, the
// set's end) aborts whatever the request was waiting for.
// The test-only settings of HttpClientConfig (an extra authority, pinned addresses) are
// not honoured here: Schannel trusts the system's store alone, and names resolve as the
// system resolves them.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/files.h"
#include "core/http.h"
#include "core/path_rules.h"
#include "core/text.h"
#include "core/transfers.h"
#include "core/utf16.h"

namespace ml {

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kBodyPiece = 128 * 1024;
constexpr DWORD kMaxRedirects = 10;

// The texts a failure is reported with are the ones the libcurl build reports, so a
// page, a log or a test reads the same on every platform.
constexpr const char* kTimeoutText = "Timeout was reached";
constexpr const char* kUnsupportedText = "Unsupported protocol";
constexpr const char* kPartialText = "Transferred a partial file";

std::string winhttp_error_text(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return kTimeoutText;
    case ERROR_WINHTTP_CANNOT_CONNECT: return "Couldn't connect to server";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "Couldn't resolve host name";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "Failure when receiving data from the peer";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "Weird server reply";
    case ERROR_WINHTTP_REDIRECT_FAILED: return "Number of redirects hit maximum amount";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_INVALID_URL: return kUnsupportedText;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "SSL peer certificate or SSH remote key was not OK";
    case ERROR_NOT_ENOUGH_MEMORY: return "Out of memory";
    default: break;
  }
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string s = n && text ? utf8_of(std::wstring_view(text, n)) : std::string();
  if (text) LocalFree(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return "Failure in the HTTP stack (" + (s.empty() ? "error " + std::to_string(code) : s) + ")";
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A variable of the environment, "" when unset.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string lower(std::string s) {
  for (char& c : s) c = ascii_lower(c);
  return s;
}

// True when `host` is named by the no_proxy list as libcurl reads it: "*" for every
// host, else names separated by commas, each matching the host itself or a domain it
// lies in (a leading dot is allowed).
bool bypassed(const std::string& host, const std::string& no_proxy) {
  const std::string h = lower(host);
  size_t at = 0;
  while (at <= no_proxy.size()) {
    size_t end = no_proxy.find(',', at);
    if (end == std::string::npos) end = no_proxy.size();
    std::string name = lower(no_proxy.substr(at, end - at));
    at = end + 1;
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t") + 1);
    if (name.empty()) continue;
    if (name == "*") return true;
    if (name.front() == '.') name.erase(0, 1);
    if (h == name) return true;
    if (h.size() > name.size() && h.ends_with(name) && h[h.size() - name.size() - 1] == '.')
      return true;
  }
  return false;
}

// The proxy the variables name for a URL of `scheme`, as libcurl honours them:
// http_proxy (lower case only) for http, https_proxy or HTTPS_PROXY for https, else
// all_proxy or ALL_PROXY; "" when none is set or no_proxy names the host. A proxy
// given as a URL loses its scheme and any trailing "/".
std::string proxy_from_variables(bool secure, const std::string& host, bool& named) {
  std::string proxy = secure ? env("https_proxy") : env("http_proxy");
  if (proxy.empty() && secure) proxy = env("HTTPS_PROXY");
  if (proxy.empty()) proxy = env("all_proxy");
  if (proxy.empty()) proxy = env("ALL_PROXY");
  named = !proxy.empty();
  if (proxy.empty()) return {};
  std::string no_proxy = env("no_proxy");
  if (no_proxy.empty()) no_proxy = env("NO_PROXY");
  if (bypassed(host, no_proxy)) return {};
  if (auto scheme = proxy.find("://"); scheme != std::string::npos) proxy.erase(0, scheme + 3);
  while (!proxy.empty() && proxy.back() == '/') proxy.pop_back();
  return proxy;
}

// The local path of a file:// URL; "/C:/x" becomes "C:/x".
std::filesystem::path local_path(std::string_view url) {
  std::string p = file_url_path(url);
  if (p.size() >= 3 && p[0] == '/' && std::isalpha(static_cast<unsigned char>(p[1])) && p[2] == ':')
    p.erase(0, 1);
  return utf8_path(p);
}

}  // namespace

// A proxy is a session's, not a request's: one session per proxy in use (each with its
// own connection pool), made when a request first needs it.
struct HttpClient::Platform {
  std::wstring agent;
  HINTERNET session = nullptr;  // direct
  HINTERNET lookup = nullptr;   // synchronous, for the system's automatic proxy look-up
  // The system's proxy settings, read once when the client is made.
  bool auto_detect = false;
  std::wstring auto_config_url;
  std::wstring proxy;         // "host:port" or per-scheme list; empty: direct
  std::wstring proxy_bypass;  // the system's list of hosts reached directly
  // Detection found no proxy script once: it is not searched for again (each search
  // can take seconds).
  std::atomic<bool> detection_failed{false};
  std::mutex mutex;
  std::map<std::wstring, HINTERNET> proxied;  // by proxy and bypass list

  ~Platform() {
    for (auto& [key, h] : proxied) WinHttpCloseHandle(h);
    if (lookup) WinHttpCloseHandle(lookup);
    if (session) WinHttpCloseHandle(session);
  }
};

namespace {

// What a request's callbacks tell the thread that drives its set.
enum class EventKind { sent, headers, available, read, failed };
struct Event {
  TransferId id = 0;
  EventKind kind = EventKind::failed;
  DWORD value = 0;  // bytes available or read, or the error code
};

// Shared by a set and the contexts of its requests, which may outlive it until
// WinHTTP has closed their handles.
struct Mailbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Event> events;
  bool woken = false;
};

// The context a request's callbacks receive, and the buffer its reads fill; freed when
// WinHTTP closes the handle, so a read that completes late never writes into freed memory.
struct RequestContext {
  std::shared_ptr<Mailbox> mailbox;
  TransferId id = 0;
  std::vector<char> buffer = std::vector<char>(kBodyPiece);
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* ctx = reinterpret_cast<RequestContext*>(context);
  if (!ctx) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete ctx;
    return;
  }
  Event e{ctx->id};
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE: e.kind = EventKind::sent; break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: e.kind = EventKind::headers; break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      e.kind = EventKind::available;
      e.value = *static_cast<DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      e.kind = EventKind::read;
      e.value = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      e.kind = EventKind::failed;
      e.value = static_cast<DWORD>(static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError);
      break;
    default: return;
  }
  std::lock_guard<std::mutex> hold(ctx->mailbox->mutex);
  ctx->mailbox->events.push_back(e);
  ctx->mailbox->changed.notify_all();
}

// An asynchronous session whose requests report to on_status; nullptr on failure.
HINTERNET open_session(const std::wstring& agent, const std::wstring& proxy,
                       const std::wstring& bypass) {
  HINTERNET h = WinHttpOpen(agent.c_str(),
                            proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                            proxy.empty() ? WINHTTP_NO_PROXY_NAME : proxy.c_str(),
                            bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : bypass.c_str(), WINHTTP_FLAG_ASYNC);
  if (!h) return nullptr;
  if (WinHttpSetStatusCallback(h, on_status,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    WinHttpCloseHandle(h);
    return nullptr;
  }
  return h;
}

}  // namespace

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientConfig config) {
  auto platform = std::make_unique<Platform>();
  platform->agent = utf16_lossy(config.user_agent);
  platform->session = open_session(platform->agent, {}, {});
  if (!platform->session) return Error{winhttp_error_text(GetLastError())};
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
    platform->auto_detect = ie.fAutoDetect;
    if (ie.lpszAutoConfigUrl) platform->auto_config_url = ie.lpszAutoConfigUrl;
    if (ie.lpszProxy) platform->proxy = ie.lpszProxy;
    if (ie.lpszProxyBypass) platform->proxy_bypass = ie.lpszProxyBypass;
    for (LPWSTR s : {ie.lpszAutoConfigUrl, ie.lpszProxy, ie.lpszProxyBypass})
      if (s) GlobalFree(s);
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(config), std::move(platform)));
}

HttpClient::HttpClient(HttpClientConfig config, std::unique_ptr<Platform> platform)
    : config_(std::move(config)), platform_(std::move(platform)) {}

HttpClient::~HttpClient() = default;

namespace {

// One transfer under way.
struct Running {
  TransferId id = 0;
  TransferHandler handler;
  HINTERNET connection = nullptr;
  HINTERNET request = nullptr;
  bool secure = false;
  std::uint64_t max_body = 0;
  std::uint64_t body_bytes = 0;
  std::optional<std::uint64_t> length;
  long status = 0;
  Clock::time_point deadline = Clock::time_point::max();  // the whole exchange
  std::chrono::milliseconds idle{0};
  Clock::time_point last_activity = Clock::now();
  char* buffer = nullptr;  // the request's, owned by its context
  // A file read from disk instead of a request.
  std::optional<std::filesystem::path> file;
  bool done = false;
  TransferOutcome outcome;

  void close() {
    if (request) WinHttpCloseHandle(request);
    if (connection) WinHttpCloseHandle(connection);
    request = connection = nullptr;
  }
};

// The session a request goes through, for its proxy: the variables first, as libcurl
// reads them, then the system's settings (automatic detection or a script, else the
// named proxy); nullptr when a session cannot be made.
HINTERNET choose_session(HttpClient::Platform& p, const std::wstring& url, bool secure,
                         const std::string& host) {
  bool named = false;
  const std::string from_variables = proxy_from_variables(secure, host, named);
  std::wstring proxy, bypass;
  if (named) {
    proxy = utf16_lossy(from_variables);  // empty when no_proxy names the host
  } else {
    bool found_auto = false;
    if ((p.auto_detect || !p.auto_config_url.empty()) && !p.detection_failed.load()) {
      WINHTTP_AUTOPROXY_OPTIONS opts{};
      if (p.auto_detect) {
        opts.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        opts.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
      }
      if (!p.auto_config_url.empty()) {
        opts.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        opts.lpszAutoConfigUrl = p.auto_config_url.c_str();
      }
      opts.fAutoLogonIfChallenged = TRUE;
      WINHTTP_PROXY_INFO info{};
      {
        std::lock_guard<std::mutex> hold(p.mutex);
        if (!p.lookup)
          p.lookup = WinHttpOpen(p.agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0);
      }
      if (p.lookup && WinHttpGetProxyForUrl(p.lookup, url.c_str(), &opts, &info)) {
        found_auto = true;
        if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy) {
          proxy = info.lpszProxy;
          if (info.lpszProxyBypass) bypass = info.lpszProxyBypass;
        }
        for (LPWSTR s : {info.lpszProxy, info.lpszProxyBypass})
          if (s) GlobalFree(s);
      } else if (GetLastError() == ERROR_WINHTTP_AUTODETECTION_FAILED) {
        p.detection_failed.store(true);
      }
    }
    if (!found_auto) {
      proxy = p.proxy;
      bypass = p.proxy_bypass;
    }
  }
  if (proxy.empty()) return p.session;
  std::lock_guard<std::mutex> hold(p.mutex);
  HINTERNET& session = p.proxied[proxy + L"\n" + bypass];
  if (!session) session = open_session(p.agent, proxy, bypass);
  return session;
}

std::optional<std::wstring> header(HINTERNET request, DWORD which) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  value.resize(size / sizeof(wchar_t));
  return value;
}

}  // namespace

struct TransferSet::Impl {
  const HttpClient* client = nullptr;
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  std::vector<std::unique_ptr<Running>> running;
  TransferId next_id = 1;

  ~Impl() {
    for (auto& t : running) t->close();
  }

  Running* find(TransferId id) {
    for (auto& t : running)
      if (t->id == id && !t->done) return t.get();
    return nullptr;
  }

  void finish(Running& t) {
    t.done = true;
    t.outcome.id = t.id;
    t.close();
  }
  void fail(Running& t, std::string text, ErrorKind kind = ErrorKind::network) {
    t.outcome.error = Error{std::move(text), kind};
    finish(t);
  }
  void fail_with(Running& t, DWORD code) { fail(t, winhttp_error_text(code)); }

  // Asks what has arrived first and reads only that: a read of a whole piece may wait
  // until the piece is full, and a slow but steady body would then look idle.
  void read_next(Running& t) {
    if (!WinHttpQueryDataAvailable(t.request, nullptr)) fail_with(t, GetLastError());
  }

  // Bytes waiting to be read, or none at the body's end.
  void on_available(Running& t, DWORD n) {
    if (n == 0) return on_read(t, 0);
    if (!WinHttpReadData(t.request, t.buffer, std::min<DWORD>(n, kBodyPiece), nullptr))
      fail_with(t, GetLastError());
  }

  // The final answer's headers: a status outside 2xx ends the transfer here; a body
  // announced beyond the limit too; else the owner hears of them and the body follows.
  void on_headers(Running& t) {
    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(t.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    t.status = static_cast<long>(status);
    t.outcome.status = t.status;
    if (t.status < 200 || t.status > 299) {
      // A redirect WinHTTP did not follow leads from https to http (or to another
      // scheme), which is refused.
      if (is_followed_redirect(t.status) && header(t.request, WINHTTP_QUERY_LOCATION)) {
        t.outcome.status = 0;
        return fail(t, std::string(kUnsupportedText) + " (a redirect that is not followed)");
      }
      return finish(t);
    }
    if (auto text = header(t.request, WINHTTP_QUERY_CONTENT_LENGTH)) {
      const std::string digits = utf8_of(*text);
      char* end = nullptr;
      const unsigned long long n = std::strtoull(digits.c_str(), &end, 10);
      if (!digits.empty() && end && *end == '\0') t.length = n;
    }
    if (t.max_body && t.length && *t.length > t.max_body)
      return fail(t, oversized_body_text(t.max_body), ErrorKind::bad_document);
    ResponseHead head{t.status, t.length, {}, {}, {}};
    if (auto v = header(t.request, WINHTTP_QUERY_ETAG)) head.etag = utf8_of(*v);
    if (auto v = header(t.request, WINHTTP_QUERY_LAST_MODIFIED)) head.last_modified = utf8_of(*v);
    if (auto v = header(t.request, WINHTTP_QUERY_CONTENT_RANGE)) head.content_range = utf8_of(*v);
    if (t.handler.on_response && !t.handler.on_response(head)) {
      t.outcome.stopped = true;
      return finish(t);
    }
    read_next(t);
  }

  // A piece of the body, or its end (0 bytes).
  void on_read(Running& t, DWORD n) {
    if (n == 0) {
      if (t.length && t.body_bytes < *t.length) return fail(t, kPartialText);
      return finish(t);
    }
    if (!take(t, std::string_view(t.buffer, n))) return;
    read_next(t);
  }

  // Hands a piece to the owner; false when the transfer ended with it.
  bool take(Running& t, std::string_view piece) {
    t.body_bytes += piece.size();
    if (t.max_body && t.body_bytes > t.max_body) {
      fail(t, oversized_body_text(t.max_body), ErrorKind::bad_document);
      return false;
    }
    if (t.handler.on_body && !t.handler.on_body(piece)) {
      t.outcome.stopped = true;
      finish(t);
      return false;
    }
    return true;
  }

  // A file is read whole, piece by piece, in one turn: a local disk never stalls the
  // way a connection can.
  void read_file(Running& t) {
    // Only a regular file, links followed: a device would never end. Anything else, and
    // a file that cannot be opened, reads as missing.
    auto reader = is_regular_file_at(*t.file) ? FileReader::open(*t.file)
                                              : Result<FileReader>(Error{"not a file"});
    if (!reader) {
      t.outcome.status = 404;
      return finish(t);
    }
    t.status = t.outcome.status = 200;
    t.length = reader->size();
    if (t.max_body && *t.length > t.max_body)
      return fail(t, oversized_body_text(t.max_body), ErrorKind::bad_document);
    if (t.handler.on_response && !t.handler.on_response(ResponseHead{200, t.length, {}, {}, {}})) {
      t.outcome.stopped = true;
      return finish(t);
    }
    std::vector<char> buffer(kBodyPiece);
    std::uint64_t at = 0;
    for (;;) {
      auto n = reader->read_at(at, buffer.data(), buffer.size());
      if (!n) return fail(t, "Couldn't read a file:// file (" + n.error() + ")");
      if (*n == 0) return finish(t);
      at += *n;
      if (!take(t, std::string_view(buffer.data(), *n))) return;
    }
  }

  void handle(const Event& e) {
    Running* t = find(e.id);
    if (!t) return;
    t->last_activity = Clock::now();
    switch (e.kind) {
      case EventKind::sent:
        if (!WinHttpReceiveResponse(t->request, nullptr)) fail_with(*t, GetLastError());
        break;
      case EventKind::headers: on_headers(*t); break;
      case EventKind::available: on_available(*t, e.value); break;
      case EventKind::read: on_read(*t, e.value); break;
      case EventKind::failed: fail_with(*t, e.value); break;
    }
  }

  // Ends the transfers whose limits have passed.
  void check_limits() {
    const auto now = Clock::now();
    for (auto& t : running) {
      if (t->done) continue;
      if (now >= t->deadline || (t->idle.count() > 0 && now - t->last_activity >= t->idle))
        fail(*t, std::string(kTimeoutText) + " (no byte within the limit)");
    }
  }

  // The nearest moment a limit could pass.
  Clock::time_point next_limit() const {
    auto next = Clock::time_point::max();
    for (const auto& t : running) {
      if (t->done) continue;
      next = std::min(next, t->deadline);
      if (t->idle.count() > 0) next = std::min(next, t->last_activity + t->idle);
    }
    return next;
  }

  std::vector<TransferOutcome> collect() {
    std::vector<TransferOutcome> done;
    for (auto it = running.begin(); it != running.end();) {
      if ((*it)->done) {
        done.push_back(std::move((*it)->outcome));
        it = running.erase(it);
      } else {
        ++it;
      }
    }
    return done;
  }

  // Answers every event posted so far.
  void drain() {
    for (;;) {
      std::deque<Event> events;
      {
        std::lock_guard<std::mutex> hold(mailbox->mutex);
        events.swap(mailbox->events);
      }
      if (events.empty()) break;
      for (const Event& e : events) handle(e);
    }
    for (auto& t : running)
      if (!t->done && t->file) read_file(*t);
    check_limits();
  }
};

TransferSet::TransferSet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TransferSet::~TransferSet() = default;

Result<std::unique_ptr<TransferSet>> TransferSet::create(const HttpClient& client) {
  auto impl = std::make_unique<Impl>();
  impl->client = &client;
  return std::unique_ptr<TransferSet>(new TransferSet(std::move(impl)));
}

Result<TransferId> TransferSet::start(const TransferRequest& request, TransferHandler handler) {
  Impl& s = *impl_;
  const HttpClient& client = *s.client;
  const RequestOptions& opts = request.options;
  auto t = std::make_unique<Running>();
  t->id = s.next_id++;
  t->handler = std::move(handler);
  t->max_body = opts.max_body;
  t->idle = opts.idle_timeout;
  if (opts.total_timeout.count() > 0) t->deadline = Clock::now() + opts.total_timeout;
  Running& r = *t;
  s.running.push_back(std::move(t));

  if (is_file_url(request.url)) {
    // A file is read only under the folder the caller vouches for.
    if (!is_under_file_root(request.url, opts.file_root) || !starts_with_nocase(request.url, "file://"))
      s.fail(r, kUnsupportedText);
    else
      r.file = local_path(request.url);
    return r.id;
  }
  if (!starts_with_nocase(request.url, "http://") && !starts_with_nocase(request.url, "https://")) {
    s.fail(r, kUnsupportedText);
    return r.id;
  }

  const std::wstring url = utf16_lossy(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) {
    s.fail_with(r, GetLastError());
    return r.id;
  }
  r.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.empty()) target = L"/";

  HINTERNET session = choose_session(client.platform(), url, r.secure, utf8_of(host));
  if (!session) {
    s.fail_with(r, GetLastError());
    return r.id;
  }
  r.connection = WinHttpConnect(session, host.c_str(), parts.nPort, 0);
  if (!r.connection) {
    s.fail_with(r, GetLastError());
    return r.id;
  }
  r.request = WinHttpOpenRequest(r.connection, L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                 WINHTTP_DEFAULT_ACCEPT_TYPES, r.secure ? WINHTTP_FLAG_SECURE : 0);
  if (!r.request) {
    s.fail_with(r, GetLastError());
    return r.id;
  }
  // From here the context belongs to the handle: WinHTTP's closing frees it.
  auto* ctx = new RequestContext{s.mailbox, r.id};
  r.buffer = ctx->buffer.data();
  DWORD_PTR ctx_value = reinterpret_cast<DWORD_PTR>(ctx);
  if (!WinHttpSetOption(r.request, WINHTTP_OPTION_CONTEXT_VALUE, &ctx_value, sizeof ctx_value)) {
    delete ctx;
    s.fail_with(r, GetLastError());
    return r.id;
  }

  // Limits: the connect limit is WinHTTP's; the idle and whole-exchange limits are
  // kept by the driving thread, so WinHTTP's own waits never end a transfer first.
  const int connect_ms = static_cast<int>(client.config().connect_timeout.count());
  WinHttpSetTimeouts(r.request, -1, connect_ms, -1, -1);  // -1: no limit
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  WinHttpSetOption(r.request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  DWORD redirects = kMaxRedirects;
  WinHttpSetOption(r.request, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof redirects);
  if (request.fresh_connection) {
    DWORD feature = WINHTTP_DISABLE_KEEP_ALIVE;
    WinHttpSetOption(r.request, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof feature);
  }
  const std::string& agent = opts.user_agent ? *opts.user_agent : client.config().user_agent;
  const std::wstring agent_header = L"User-Agent: " + utf16_lossy(agent);
  WinHttpAddRequestHeaders(r.request, agent_header.c_str(), static_cast<DWORD>(-1),
                           WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
  std::vector<std::wstring> own;
  if (request.range_from > 0) {
    own.push_back(L"Range: bytes=" + std::to_wstring(request.range_from) + L"-");
    if (!request.if_range.empty()) own.push_back(L"If-Range: " + utf16_lossy(request.if_range));
  }
  for (const std::wstring& h : own)
    WinHttpAddRequestHeaders(r.request, h.c_str(), static_cast<DWORD>(-1),
                             WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
  r.last_activity = Clock::now();
  if (!WinHttpSendRequest(r.request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                          ctx_value))
    s.fail_with(r, GetLastError());
  return r.id;
}

Result<std::vector<TransferOutcome>> TransferSet::wait(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  s.drain();
  if (auto done = s.collect(); !done.empty()) return done;
  const auto until = std::min(Clock::now() + std::max(timeout, std::chrono::milliseconds(0)),
                              s.next_limit());
  {
    std::unique_lock<std::mutex> hold(s.mailbox->mutex);
    s.mailbox->changed.wait_until(hold, until,
                                  [&] { return !s.mailbox->events.empty() || s.mailbox->woken; });
    s.mailbox->woken = false;
  }
  s.drain();
  return s.collect();
}

void TransferSet::wake() noexcept {
  std::lock_guard<std::mutex> hold(impl_->mailbox->mutex);
  impl_->mailbox->woken = true;
  impl_->mailbox->changed.notify_all();
}

}  // namespace ml
