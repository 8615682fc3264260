#pragma once
// The application's one HTTP client (libcurl): GET requests with the client's user
// agent or another one, a connect limit, optional whole-request and idle limits,
// connections, DNS answers and TLS sessions shared between all requests, redirects
// followed (at most 10, never from https to http), TLS always verified.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/version.h"

namespace ml {

inline constexpr const char* kClientUserAgent = "mirolanta-desktop/" MIROLANTA_VERSION;

// The largest server document (catalogue, file lists) the application reads: far above
// any real one, low enough that a server that never stops sending cannot exhaust memory.
inline constexpr std::uint64_t kMaxDocumentBytes = std::uint64_t{64} << 20;

struct HttpClientConfig {
  std::string user_agent = kClientUserAgent;
  std::chrono::milliseconds connect_timeout{10000};
  // Test-only: never set by the application itself.
  std::string extra_ca_file;         // PEM bundle trusted instead of the system store
  std::vector<std::string> resolve;  // "host:port:address" pins (CURLOPT_RESOLVE form)
};

struct RequestOptions {
  std::optional<std::string> user_agent;       // replaces the client's own for this request
  std::chrono::milliseconds total_timeout{0};  // whole exchange, connect to last byte; 0 = none
  std::chrono::milliseconds idle_timeout{0};   // fail when no byte arrives this long; 0 = none
  // A 2xx body longer than this fails the request with the client's text for an
  // oversized file, plus the limit; 0 = none.
  std::uint64_t max_body = 0;
  // A folder the user chose as a content origin ("file:///…/", percent-encoded, ending
  // in "/"): a file:// URL under it is read from disk. Empty: only http and https. A
  // redirect never leads to a file, whatever this holds.
  std::string file_root;
};

// True for a URL whose scheme is "file".
bool is_file_url(std::string_view url);

// The status a completed file read stands for, since a file carries none of its own: a
// read that succeeded is 200, a file that is missing or unreadable is 404; nullopt for
// any other outcome, which fails as the transfer's own error.
std::optional<long> file_read_status(CURLcode code);

struct HttpResponse {
  long status = 0;
  std::string reason;  // the standard reason phrase of `status`
  std::string body;    // read only for a 2xx status
};

// The registered reason phrase of an HTTP status code, "<unknown status code>" for others.
std::string reason_phrase(long status);

// The kind of failure a non-success status means: not found for 404 and 410, else a
// server status.
ErrorKind status_kind(long status);

class HttpClient {
 public:
  // Fails with libcurl's text when the client cannot be set up.
  static Result<std::shared_ptr<HttpClient>> create(HttpClientConfig config = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A whole GET. Error: the client's text when the request cannot be sent or the body
  // cannot be read. Any status is a success; a non-2xx body is not read. A file:// URL
  // is refused unless it lies under `opts.file_root`, and reads as missing (404) unless
  // it names a regular file. Error kStoppedByCaller (cancelled) after stop().
  Result<HttpResponse> get(const std::string& url, const RequestOptions& opts = {});

  // A streamed GET. `on_chunk` receives the body piece by piece, only for a 2xx status,
  // and returns false to stop the transfer; `keep_going` is polled while the transfer
  // waits (every tenth of a second) and returns false to stop it. The result is the
  // response without its body; when a callback stopped the transfer, the error text is
  // kStoppedByCaller.
  Result<HttpResponse> get_streamed(const std::string& url, const RequestOptions& opts,
                                    const std::function<bool(std::string_view)>& on_chunk,
                                    const std::function<bool()>& keep_going = {});
  static constexpr const char* kStoppedByCaller = "stopped by caller";

  // Applies the client's settings (user agent, limits, shared caches, TLS, redirects)
  // to an easy handle, for callers that drive transfers with a multi handle of their own.
  // It sets neither callbacks nor CURLOPT_ERRORBUFFER; report failures with error_text.
  // A file that is not a regular file is never opened: the transfer fails at once as
  // curl's transfer of a file that cannot be read (CURLE_FILE_COULDNT_READ_FILE).
  void configure(CURL* easy, const std::string& url, const RequestOptions& opts) const;

  // For shutting down: every get and get_streamed under way ends within a tenth of a
  // second, and every later one at once, with kStoppedByCaller (cancelled). Callable
  // from any thread; transfers driven with configure() are the caller's to stop.
  void stop() noexcept;

  // The client's text for a failed transfer: curl's description of `code`, followed by
  // the error buffer's detail in parentheses when there is one.
  static std::string error_text(CURLcode code, const char* detail);

  const HttpClientConfig& config() const { return config_; }

 private:
  explicit HttpClient(HttpClientConfig config);
  HttpClientConfig config_;
  std::atomic<bool> stopped_{false};
  CURLSH* share_ = nullptr;
  std::mutex share_locks_[CURL_LOCK_DATA_LAST];
  curl_slist* resolve_list_ = nullptr;
};

}  // namespace ml
