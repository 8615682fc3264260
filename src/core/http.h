#pragma once
// The application's one HTTP client: GET requests with the client's user agent or
// another one, a connect limit, optional whole-request and idle limits, connections,
// DNS answers and TLS sessions shared between all requests, redirects followed (at
// most 10, never from https to http), TLS always verified, proxies as the system sets
// them. The platform's HTTP stack does the work (libcurl, WinHTTP), in the file that
// also drives its transfers (core/transfers.h).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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
  std::vector<std::string> resolve;  // "host:port:address": that host and port at that address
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

// True when `url` names a file inside the folder `root` (a file:// URL ending in "/"):
// the rest, decoded, is a confined relative path. Only such a file is ever read.
bool is_under_file_root(std::string_view url, std::string_view root);

// The local path a "file://" URL names: what follows the scheme, up to any "?" or "#",
// percent-decoded ("/home/a/b c.txt" for "file:///home/a/b%20c.txt").
std::string file_url_path(std::string_view url);

// The client's text for a body beyond a limit of `limit` bytes.
std::string oversized_body_text(std::uint64_t limit);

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
  // Fails with the platform's text when the client cannot be set up.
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

  // For shutting down: every get and get_streamed under way ends within a tenth of a
  // second, and every later one at once, with kStoppedByCaller (cancelled). Callable
  // from any thread; a TransferSet's own transfers are its owner's to stop.
  void stop() noexcept;

  const HttpClientConfig& config() const { return config_; }

  // What the platform's stack shares between the client's requests (connections, DNS
  // answers, TLS sessions); only the platform's own code looks inside.
  struct Platform;
  Platform& platform() const { return *platform_; }

 private:
  HttpClient(HttpClientConfig config, std::unique_ptr<Platform> platform);
  HttpClientConfig config_;
  std::atomic<bool> stopped_{false};
  std::unique_ptr<Platform> platform_;
};

}  // namespace ml
