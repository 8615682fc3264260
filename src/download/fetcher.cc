// The transfers of one job: one libcurl multi handle driven by the calling thread,
// which owns it and every easy handle. Each body streams into its temporary file and
// through SHA-256; a verified file is renamed into place. Retries wait by the clock,
// never by sleeping, so one slow file does not hold up the others.
#include <curl/curl.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "core/files.h"
#include "core/hash.h"
#include "core/http.h"
#include "core/url.h"
#include "download/download.h"
#include "download/fetch.h"

namespace ml {

namespace {

using Clock = std::chrono::steady_clock;

// The transfer loops running now, by the cancel flag each watches.
std::mutex loops_mutex;
std::multimap<const std::atomic<bool>*, CURLM*> loops;

// Registers a multi handle for wake_fetches for the life of a transfer loop.
struct WatchedLoop {
  const std::atomic<bool>* cancel;
  CURLM* multi;
  WatchedLoop(const std::atomic<bool>& c, CURLM* m) : cancel(&c), multi(m) {
    std::lock_guard<std::mutex> hold(loops_mutex);
    loops.emplace(cancel, multi);
  }
  ~WatchedLoop() {
    std::lock_guard<std::mutex> hold(loops_mutex);
    for (auto [it, end] = loops.equal_range(cancel); it != end; ++it)
      if (it->second == multi) {
        loops.erase(it);
        break;
      }
  }
  WatchedLoop(const WatchedLoop&) = delete;
  WatchedLoop& operator=(const WatchedLoop&) = delete;
};
constexpr long kBodyPiece = 128 * 1024;
constexpr std::chrono::milliseconds kPollLimit{200};
constexpr int kAttempts = 3;

// One file's fetch: its attempts, and the state of the attempt in flight.
struct Fetch {
  const FileTask* task = nullptr;
  std::filesystem::path dest, temp;
  std::string dest_rel, temp_rel;
  int attempt = 0;  // the next attempt to make, or the one in flight
  std::uint64_t limit = 0;  // the most bytes an attempt stores
  Clock::time_point ready_at;
  bool running = false;
  CURL* easy = nullptr;

  // The attempt in flight.
  TempFile file;  // opened with the first byte of the body
  std::unique_ptr<Sha256> digest;
  std::string final_hash;  // the content hash, once the announced length has arrived
  std::uint64_t attempt_bytes = 0;
  long status = 0;
  bool body_allowed = false;
  bool mismatch = false;  // the announced length arrived with the wrong hash
  bool too_long = false;  // the body went on past `limit`
  bool cancelled = false;
  std::string fatal;  // a storage failure: ends the fetch without another attempt
  char errbuf[CURL_ERROR_SIZE] = {0};

  const std::atomic<bool>* cancel = nullptr;
  FetchCounters* counters = nullptr;
};

// The temporary file of the attempt, created with its directories at the first byte.
bool open_temp(Fetch& f) {
  auto file = TempFile::create(f.temp);
  if (!file) {
    f.fatal = file.error();
    return false;
  }
  f.file = std::move(*file);
  return true;
}

// At the end of each response's headers: a success that announces more than the limit
// is refused there, before a byte of its body is read. Only the final answer counts;
// a redirect on the way may carry a longer body of its own, which is never read.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  Fetch& f = *static_cast<Fetch*>(user);
  const std::string_view line(data, size * count);
  if (line != "\r\n" && line != "\n") return line.size();
  long status = 0;
  curl_off_t announced = -1;
  curl_easy_getinfo(f.easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(f.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (status >= 200 && status <= 299 && announced >= 0 &&
      static_cast<std::uint64_t>(announced) > f.limit) {
    f.too_long = true;
    return 0;
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  Fetch& f = *static_cast<Fetch*>(user);
  const size_t len = size * count;
  if (f.status == 0) {
    curl_easy_getinfo(f.easy, CURLINFO_RESPONSE_CODE, &f.status);
    // A file that is being read has been found: that is its success.
    if (f.status == 0 && is_file_url(f.task->url)) f.status = 200;
    f.body_allowed = f.status >= 200 && f.status <= 299;
  }
  // An error page: its status is all that counts. Stopping here also closes the
  // connection, so a body that lies about its length cannot reach another transfer.
  if (!f.body_allowed) return 0;
  if (f.cancel->load(std::memory_order_seq_cst)) {
    f.cancelled = true;
    return 0;
  }
  if (len == 0) return 0;
  // A piece that would take the file past its size is not written: the attempt ends
  // here, whether the server sends more than it announced or announces no end at all.
  if (len > f.limit - f.attempt_bytes) {
    f.too_long = true;
    return 0;
  }
  if (!f.file.is_open() && !open_temp(f)) return 0;
  if (auto written = f.file.append(std::string_view(data, len)); !written) {
    f.fatal = written.error();
    return 0;
  }
  f.digest->update(std::string_view(data, len));
  f.attempt_bytes += len;
  f.counters->done_bytes.fetch_add(len, std::memory_order_seq_cst);
  // The last byte the server announced: the hash is known now, before the connection
  // goes back to the pool. A wrong one stops the transfer, which closes the connection
  // instead of handing it, and whatever the server sent beyond its length, to the next.
  curl_off_t announced = -1;
  curl_easy_getinfo(f.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (!f.task->external && announced >= 0 &&
      f.attempt_bytes == static_cast<std::uint64_t>(announced)) {
    f.final_hash = f.digest->hex().substr(0, kContentHashLength);
    if (f.final_hash != f.task->hash) {
      f.mismatch = true;
      return 0;
    }
  }
  return len;
}

class Engine {
 public:
  Engine(const std::vector<FileTask>& tasks, const std::filesystem::path& site_dir,
         HttpClient& client, const std::atomic<bool>& cancel, FetchCounters& counters,
         const std::function<void(const FileTask&)>& on_stored, const FetchOptions& options)
      : tasks_(tasks), site_dir_(site_dir), client_(client), cancel_(cancel),
        counters_(counters), on_stored_(on_stored), options_(options) {
    for (size_t i = 0; i < tasks.size(); ++i) pending_.push_back(i);
  }

  ~Engine() {
    for (auto& f : active_) abandon(*f);
    for (CURL* e : idle_handles_) curl_easy_cleanup(e);
    if (multi_) curl_multi_cleanup(multi_);
  }

  Status run() {
    if (tasks_.empty()) return Unit{};
    multi_ = curl_multi_init();
    if (!multi_) return Error{"out of memory"};
    WatchedLoop watched(cancel_, multi_);  // unregistered before the handle goes
    for (;;) {
      if (auto st = refill(); !st) return st;
      if (active_.empty()) return Unit{};
      if (cancel_.load(std::memory_order_seq_cst)) return Error{kCancelledText, ErrorKind::cancelled};
      if (auto st = start_due_attempts(); !st) return st;
      int still_running = 0;
      if (CURLMcode rc = curl_multi_perform(multi_, &still_running); rc != CURLM_OK)
        return Error{curl_multi_strerror(rc), ErrorKind::network};
      bool progressed = false;
      if (auto st = collect_finished(progressed); !st) return st;
      if (options_.on_tick) options_.on_tick();
      if (!progressed)
        if (CURLMcode rc = curl_multi_poll(multi_, nullptr, 0, poll_timeout_ms(), nullptr);
            rc != CURLM_OK)
          return Error{curl_multi_strerror(rc), ErrorKind::network};
    }
  }

 private:
  bool path_busy(const FileTask& t) const {
    return busy_paths_.count(t.path) || busy_paths_.count(temp_path_for(t.path));
  }

  // Starts waiting tasks in list order up to the limit; a task whose temporary or final
  // name is in use by a running fetch waits until that fetch is over.
  Status refill() {
    for (auto it = pending_.begin(); it != pending_.end() && active_.size() < options_.max_parallel;) {
      const FileTask& t = tasks_[*it];
      if (path_busy(t)) {
        ++it;
        continue;
      }
      it = pending_.erase(it);
      if (cancel_.load(std::memory_order_seq_cst)) return Error{kCancelledText, ErrorKind::cancelled};
      if (!is_confined_relative_path(t.path)) return Error{kBadPathText, ErrorKind::bad_path};
      auto f = std::make_unique<Fetch>();
      f->task = &t;
      f->dest_rel = t.path;
      f->temp_rel = temp_path_for(t.path);
      f->dest = site_dir_ / f->dest_rel;
      f->temp = site_dir_ / f->temp_rel;
      f->limit = t.external ? options_.external_limit : t.size;
      f->ready_at = Clock::now();
      f->cancel = &cancel_;
      f->counters = &counters_;
      busy_paths_.insert(f->dest_rel);
      busy_paths_.insert(f->temp_rel);
      active_.push_back(std::move(f));
    }
    return Unit{};
  }

  Status start_due_attempts() {
    const auto now = Clock::now();
    for (auto& f : active_) {
      if (f->running || f->ready_at > now) continue;
      if (auto st = start_attempt(*f); !st) return st;
    }
    return Unit{};
  }

  Status start_attempt(Fetch& f) {
    CURL* easy = nullptr;
    if (!idle_handles_.empty()) {
      easy = idle_handles_.back();
      idle_handles_.pop_back();
      curl_easy_reset(easy);
    } else {
      easy = curl_easy_init();
      if (!easy) return Error{"out of memory"};
    }
    f.easy = easy;
    f.file.abandon();
    f.digest = std::make_unique<Sha256>();
    f.final_hash.clear();
    f.attempt_bytes = 0;
    f.status = 0;
    f.body_allowed = false;
    f.mismatch = false;
    f.too_long = false;
    f.cancelled = false;
    f.errbuf[0] = 0;

    RequestOptions opts;
    if (f.task->external) opts.user_agent = kBrowserUserAgent;
    opts.idle_timeout = options_.idle_limit;
    opts.file_root = options_.file_root;
    client_.configure(easy, request_url(f.task->url), opts);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.idle_limit.count()));
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBodyPiece);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &f);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &f);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, f.errbuf);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &f);
    if (f.attempt > 0) {
      // A retry never meets what a failed attempt left on a pooled connection, and its
      // own connection is not pooled after it.
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) return Error{"out of memory"};
    f.running = true;
    return Unit{};
  }

  void release_handle(Fetch& f) {
    if (!f.easy) return;
    curl_multi_remove_handle(multi_, f.easy);
    idle_handles_.push_back(f.easy);
    f.easy = nullptr;
    f.running = false;
  }

  void abandon(Fetch& f) {
    if (f.easy) {
      if (multi_) curl_multi_remove_handle(multi_, f.easy);
      curl_easy_cleanup(f.easy);
      f.easy = nullptr;
    }
    f.file.abandon();
  }

  Status collect_finished(bool& progressed) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      progressed = true;
      Fetch* f = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&f));
      const CURLcode rc = msg->data.result;
      if (auto st = finish_attempt(*f, rc); !st) return st;
    }
    return Unit{};
  }

  // Settles one attempt: stored, retried later, or the end of the whole fetch.
  Status finish_attempt(Fetch& f, CURLcode rc) {
    long status = 0;
    curl_easy_getinfo(f.easy, CURLINFO_RESPONSE_CODE, &status);
    const std::string client_error = HttpClient::error_text(rc, f.errbuf);
    release_handle(f);
    const FileTask& t = *f.task;
    // A file carries no status: one whose body began was found, else the read says.
    if (status == 0 && is_file_url(t.url))
      status = f.status ? f.status : file_read_status(rc).value_or(0);

    if (f.cancelled) return Error{kCancelledText, ErrorKind::cancelled};
    if (!f.fatal.empty()) return Error{f.fatal, ErrorKind::storage};

    std::string failure;
    ErrorKind kind = ErrorKind::network;
    if (status != 0 && (status < 200 || status > 299)) {
      failure = t.url + " " + std::to_string(status) + " " + reason_phrase(status);
      kind = status_kind(status);
    } else if (f.too_long || f.mismatch) {
      counters_.done_bytes.fetch_sub(f.attempt_bytes, std::memory_order_seq_cst);
      failure = f.too_long && t.external ? too_long_text(t) : t.path + ": hash mismatch";
      kind = ErrorKind::mismatch;
    } else if (status == 0) {
      failure = rc == CURLE_OK ? "no response" : client_error;
    } else if (rc != CURLE_OK) {
      counters_.done_bytes.fetch_sub(f.attempt_bytes, std::memory_order_seq_cst);
      failure = client_error;
    } else {
      if (!f.file.is_open() && !open_temp(f)) return Error{f.fatal, ErrorKind::storage};  // an empty body
      if (f.final_hash.empty()) f.final_hash = f.digest->hex().substr(0, kContentHashLength);
      if (!t.external && f.final_hash != t.hash) {
        counters_.done_bytes.fetch_sub(f.attempt_bytes, std::memory_order_seq_cst);
        failure = t.path + ": hash mismatch";
        kind = ErrorKind::mismatch;
      } else {
        if (auto placed = f.file.commit(f.dest); !placed) return placed.failure();
        return stored(f);
      }
    }

    f.file.abandon();
    if (f.attempt + 1 >= kAttempts) return Error{kNotDownloadedPrefix + failure, kind};
    ++f.attempt;
    f.ready_at = Clock::now() + f.attempt * options_.retry_unit;
    return Unit{};
  }

  // An external file beyond its ceiling, which has no hash of its own to fail.
  std::string too_long_text(const FileTask& t) const {
    return t.url + ": " + HttpClient::error_text(CURLE_FILESIZE_EXCEEDED, nullptr) +
           " (more than " + std::to_string(options_.external_limit) + " bytes)";
  }

  Status stored(Fetch& f) {
    const FileTask& t = *f.task;
    if (t.size >= f.attempt_bytes)
      counters_.done_bytes.fetch_add(t.size - f.attempt_bytes, std::memory_order_seq_cst);
    else
      counters_.done_bytes.fetch_sub(f.attempt_bytes - t.size, std::memory_order_seq_cst);
    counters_.done_files.fetch_add(1, std::memory_order_seq_cst);
    busy_paths_.erase(f.dest_rel);
    busy_paths_.erase(f.temp_rel);
    auto it = std::find_if(active_.begin(), active_.end(),
                           [&](const std::unique_ptr<Fetch>& p) { return p.get() == &f; });
    active_.erase(it);  // `f` is gone from here on
    on_stored_(t);
    return Unit{};
  }

  int poll_timeout_ms() const {
    auto wait = kPollLimit;
    const auto now = Clock::now();
    for (const auto& f : active_) {
      if (f->running) continue;
      auto until = std::chrono::duration_cast<std::chrono::milliseconds>(f->ready_at - now);
      wait = std::min(wait, std::max(until, std::chrono::milliseconds(0)));
    }
    return static_cast<int>(wait.count());
  }

  const std::vector<FileTask>& tasks_;
  const std::filesystem::path& site_dir_;
  HttpClient& client_;
  const std::atomic<bool>& cancel_;
  FetchCounters& counters_;
  const std::function<void(const FileTask&)>& on_stored_;
  FetchOptions options_;

  CURLM* multi_ = nullptr;
  std::deque<size_t> pending_;
  std::vector<std::unique_ptr<Fetch>> active_;
  std::vector<CURL*> idle_handles_;
  std::set<std::string> busy_paths_;
};

}  // namespace

void wake_fetches(const std::atomic<bool>& cancel) noexcept {
  std::lock_guard<std::mutex> hold(loops_mutex);
  for (auto [it, end] = loops.equal_range(&cancel); it != end; ++it)
    (void)curl_multi_wakeup(it->second);
}

Status fetch_files(const std::vector<FileTask>& tasks, const std::filesystem::path& site_dir,
                   HttpClient& client, const std::atomic<bool>& cancel,
                   FetchCounters& counters,
                   const std::function<void(const FileTask&)>& on_stored,
                   const FetchOptions& options) noexcept {
  return catch_all<Unit>([&] {
    Engine engine(tasks, site_dir, client, cancel, counters, on_stored, options);
    return engine.run();
  });
}

}  // namespace ml
