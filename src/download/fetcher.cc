// The transfers of one job: one TransferSet driven by the calling thread, on which
// every callback runs. Each body streams into its temporary file and through SHA-256;
// a verified file is renamed into place, or kept among the parts (download/parts.h) for
// the commit to place. Retries wait by the clock, never by sleeping, so one slow file
// does not hold up the others.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "core/files.h"
#include "core/hash.h"
#include "core/http.h"
#include "core/path_rules.h"
#include "core/text.h"
#include "core/transfers.h"
#include "core/url.h"
#include "download/download.h"
#include "download/fetch.h"
#include "download/parts.h"

namespace ml {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPollLimit{200};
constexpr int kAttempts = 3;

// Hashes the pieces of large files on a thread of its own, in the order they are given,
// so that the transfer thread only copies them and goes back to its connections. At
// most kMaxQueued bytes wait: a transfer thread that is ahead waits for room.
class HashQueue {
 public:
  // The size from which a file's pieces are hashed on the queue's thread; a smaller
  // file is hashed at once, as its one or two pieces cost less than handing them over.
  static constexpr std::uint64_t kLargeFile = kLargeFileBytes;

  HashQueue() : worker_([this] { run(); }) {}
  ~HashQueue() {
    {
      std::lock_guard<std::mutex> hold(m_);
      stopping_ = true;
    }
    ready_.notify_all();
    worker_.join();
  }
  HashQueue(const HashQueue&) = delete;
  HashQueue& operator=(const HashQueue&) = delete;

  void add(Sha256& digest, std::string_view piece) {
    std::unique_lock<std::mutex> hold(m_);
    room_.wait(hold, [&] { return queued_bytes_ < kMaxQueued; });
    queue_.push_back(Item{&digest, std::string(piece)});
    queued_bytes_ += piece.size();
    ready_.notify_one();
  }

  // Returns once every piece given so far is in its digest.
  void drain() {
    std::unique_lock<std::mutex> hold(m_);
    idle_.wait(hold, [&] { return queue_.empty() && !busy_; });
  }

 private:
  static constexpr std::size_t kMaxQueued = 8 << 20;
  struct Item {
    Sha256* digest;
    std::string bytes;
  };

  // Pieces still waiting when the fetch ends belong to files that are given up.
  void run() {
    std::unique_lock<std::mutex> hold(m_);
    for (;;) {
      ready_.wait(hold, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      Item item = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      hold.unlock();
      item.digest->update(item.bytes);
      hold.lock();
      busy_ = false;
      queued_bytes_ -= item.bytes.size();
      room_.notify_all();
      if (queue_.empty()) idle_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable ready_, room_, idle_;
  std::deque<Item> queue_;
  std::size_t queued_bytes_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;  // last: it starts once everything above exists
};

// Why an attempt's own callbacks stopped its transfer; set once, by the callback that
// returns false, and read when the attempt ends.
enum class Cut {
  none,         // the transfer ran its course, or failed of itself
  other_range,  // the answer is another range than the one asked for: start over
  too_long,     // the body went, or was announced to go, past the file's limit
  wrong_hash,   // the announced length arrived with the wrong hash
  cancelled,
  storage,      // the file could not be written: ends the fetch without another attempt
};

// One file's fetch: its attempts, the part of it held between them, and the state of
// the attempt in flight.
struct Fetch {
  const FileTask* task = nullptr;
  std::filesystem::path dest, temp;
  std::string dest_rel, temp_rel;
  // Its entries in the folder of parts, when they are kept there: the temporary file is
  // then its part.
  std::optional<FilePart> parts;
  int attempt = 0;  // the next attempt to make, or the one in flight
  std::uint64_t limit = 0;  // the most bytes the file may have
  Clock::time_point ready_at;
  bool running = false;
  TransferId transfer = 0;  // of the attempt in flight

  // What is held: the file's first `held` bytes, written to `file` and through `digest`
  // (the two always agree), and the validator of the answer they came with.
  TempFile file;  // opened with the first byte of a body, or a kept part reopened
  std::unique_ptr<Sha256> digest = std::make_unique<Sha256>();
  bool queued = false;  // some of its pieces went through `hashes`
  std::uint64_t held = 0;
  std::string validator;

  // The attempt in flight.
  std::uint64_t range_from = 0;  // the byte it asked from; 0: the whole body
  std::string final_hash;  // the content hash, once the announced length has arrived
  std::uint64_t counted = 0;  // what it added to the job's byte counter
  std::optional<std::uint64_t> announced;  // the whole file's length, as the answer gives it
  Cut cut = Cut::none;
  std::string storage_error;  // with Cut::storage: the file layer's text

  const std::stop_token* stop = nullptr;
  FetchCounters* counters = nullptr;
  HashQueue* hashes = nullptr;
};

// The content hash of what is held, every piece given to the queue included.
std::string held_hash(Fetch& f) {
  if (f.queued) f.hashes->drain();
  return f.digest->hex().substr(0, kContentHashLength);
}

// Stops the attempt's transfer, for `why`: what its callbacks return.
bool cut(Fetch& f, Cut why) {
  f.cut = why;
  return false;
}

// Stops the attempt's transfer for a file that could not be written.
bool storage_cut(Fetch& f, const Status& failed) {
  f.storage_error = failed.error();
  return cut(f, Cut::storage);
}

// The temporary file of the attempt, created with its directories at the first byte.
Status open_temp(Fetch& f) {
  auto file = f.parts ? create_part(*f.parts) : TempFile::create(f.temp);
  if (!file) return Error{file.error(), ErrorKind::storage};
  f.file = std::move(*file);
  return Unit{};
}

// Lets go of what is held: the file starts over from its first byte.
void drop_part(Fetch& f) {
  if (f.queued) f.hashes->drain();  // no piece is left for the digest that goes
  f.queued = false;
  f.file.abandon();
  if (f.parts) forget_part(*f.parts);
  f.digest = std::make_unique<Sha256>();
  f.held = 0;
  f.validator.clear();
}

// Writes the held part's validator beside it. A large file's is written with its
// answer, so that it survives a kill; a small file's only when the part is left behind
// (an attempt ends short, the fetch stops), which keeps a file write per file off the
// transfer of a book's many small files.
void write_tag(Fetch& f) { write_validator(*f.parts, f.validator); }

// The whole length of a file from a Content-Range "bytes FROM-LAST/LENGTH" that gives
// exactly its bytes from `from` to its end, else nullopt.
std::optional<std::uint64_t> rest_length(std::string_view range, std::uint64_t from) {
  auto number = [&](char end) -> std::optional<std::uint64_t> {
    std::uint64_t n = 0;
    size_t digits = 0;
    while (!range.empty() && range.front() >= '0' && range.front() <= '9' && digits < 19) {
      n = n * 10 + static_cast<std::uint64_t>(range.front() - '0');
      range.remove_prefix(1);
      ++digits;
    }
    if (digits == 0 || (end && (range.empty() || range.front() != end))) return std::nullopt;
    if (end) range.remove_prefix(1);
    return n;
  };
  if (!starts_with_nocase(range, "bytes ")) return std::nullopt;
  range.remove_prefix(6);
  const auto first = number('-');
  const auto last = first ? number('/') : std::nullopt;
  const auto length = last ? number('\0') : std::nullopt;
  if (!length || !range.empty() || *first != from || *last + 1 != *length) return std::nullopt;
  return length;
}

// A kept part of this file from an earlier fetch, taken up again when it can be: its
// bytes hashed and the file reopened after them.
void take_up(Fetch& f) {
  auto taken = take_up_part(*f.parts, *f.task, f.limit,
                            [&](std::string_view piece) { f.digest->update(piece); });
  if (!taken) {
    f.digest = std::make_unique<Sha256>();  // what was hashed of a part that went
    return;
  }
  f.file = std::move(taken->file);
  f.held = taken->held;
  f.validator = std::move(taken->validator);
}

// The final answer's headers. The range asked for continues what is held; a whole body
// replaces it; another range stops the attempt to start the file over. A success that
// announces more than the limit is refused there, before a byte of its body is read. A
// redirect on the way may carry a longer body of its own, which is never read.
bool on_response(Fetch& f, const ResponseHead& head) {
  if (f.range_from > 0 && head.status == 206) {
    const auto length = rest_length(head.content_range, f.range_from);
    if (!length || (head.length && *head.length != *length - f.range_from))
      return cut(f, Cut::other_range);
    f.announced = length;
    if (*length > f.limit) return cut(f, Cut::too_long);
    f.counted = f.held;
    f.counters->done_bytes.fetch_add(f.held, std::memory_order_seq_cst);
    return true;
  }
  if (f.held > 0) drop_part(f);
  f.range_from = 0;
  f.validator = validator_of(head);
  if (f.parts && (!head.length || *head.length >= kLargeFileBytes)) write_tag(f);
  f.announced = head.length;
  if (head.length && *head.length > f.limit) return cut(f, Cut::too_long);
  return true;
}

bool on_body(Fetch& f, std::string_view piece) {
  const size_t len = piece.size();
  if (f.stop->stop_requested()) return cut(f, Cut::cancelled);
  if (len == 0) return true;
  // A piece that would take the file past its size is not written: the attempt ends
  // here, whether the server sends more than it announced or announces no end at all.
  if (len > f.limit - f.held) return cut(f, Cut::too_long);
  if (!f.file.is_open())
    if (auto opened = open_temp(f); !opened) return storage_cut(f, opened);
  if (auto written = f.file.append(piece); !written) return storage_cut(f, written);
  if (f.announced && *f.announced >= HashQueue::kLargeFile) {
    f.hashes->add(*f.digest, piece);
    f.queued = true;
  } else {
    if (f.queued) f.hashes->drain();
    f.digest->update(piece);
  }
  f.held += len;
  f.counted += len;
  f.counters->done_bytes.fetch_add(len, std::memory_order_seq_cst);
  // The last byte the server announced: the hash is known now, before the connection
  // goes back to the pool. A wrong one stops the transfer, which closes the connection
  // instead of handing it, and whatever the server sent beyond its length, to the next.
  if (!f.task->external && f.announced && f.held == *f.announced) {
    f.final_hash = held_hash(f);
    if (f.final_hash != f.task->hash) return cut(f, Cut::wrong_hash);
  }
  return true;
}

class Engine {
 public:
  Engine(const std::vector<FileTask>& tasks, const std::filesystem::path& site_dir,
         HttpClient& client, std::stop_token stop, FetchCounters& counters,
         const std::function<void(const FileTask&)>& on_stored, const FetchOptions& options)
      : tasks_(tasks), site_dir_(site_dir), client_(client), stop_(std::move(stop)),
        counters_(counters), on_stored_(on_stored), options_(options) {
    for (size_t i = 0; i < tasks.size(); ++i) pending_.push_back(i);
  }

  ~Engine() {
    transfers_.reset();  // ends every transfer under way before its fetch goes
    for (auto& f : active_) {
      if (!f->parts) {
        f->file.abandon();
        continue;
      }
      f->file.keep();
      if (f->held > 0) write_tag(*f);
    }
  }

  Status run() {
    if (tasks_.empty()) return Unit{};
    if (!options_.parts_dir.empty()) {
      auto parts = open_parts_folder(options_.parts_dir, true);
      if (!parts) return Error{options_.parts_dir.string() + ": " + parts.error(), parts.kind()};
      parts_ = std::move(**parts);
    }
    auto set = TransferSet::create(client_);
    if (!set) return set.failure();
    transfers_ = std::move(*set);
    // A stop asked for on another thread ends the wait under way at once, rather than at
    // its timeout. The callback is gone, and done running, before the set goes.
    std::stop_callback wake(stop_, [set = transfers_.get()]() noexcept { set->wake(); });
    for (;;) {
      if (auto st = refill(); !st) return st;
      if (active_.empty()) return Unit{};
      if (stop_.stop_requested()) return Error{kCancelledText, ErrorKind::cancelled};
      if (auto st = start_due_attempts(); !st) return st;
      auto finished = transfers_->wait(poll_timeout());
      if (!finished) return finished.failure();
      for (const TransferOutcome& o : *finished)
        if (auto st = finish_attempt(o); !st) return st;
      if (options_.on_tick) options_.on_tick();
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
      if (stop_.stop_requested()) return Error{kCancelledText, ErrorKind::cancelled};
      if (!is_confined_relative_path(t.path)) return Error{kBadPathText, ErrorKind::bad_path};
      auto f = std::make_unique<Fetch>();
      f->task = &t;
      f->dest_rel = t.path;
      f->temp_rel = temp_path_for(t.path);
      f->dest = site_dir_ / f->dest_rel;
      f->temp = site_dir_ / f->temp_rel;
      f->limit = t.external ? options_.external_limit : t.size;
      f->ready_at = Clock::now();
      f->stop = &stop_;
      f->counters = &counters_;
      f->hashes = &hashes_;
      if (parts_) {
        f->parts = file_part(*parts_, t);
        take_up(*f);
      }
      busy_paths_.insert(f->dest_rel);
      busy_paths_.insert(f->temp_rel);
      active_.push_back(std::move(f));
    }
    return Unit{};
  }

  Status start_due_attempts() {
    const auto now = Clock::now();
    for (size_t i = 0; i < active_.size();) {
      Fetch& f = *active_[i];
      if (f.running || f.ready_at > now) {
        ++i;
      } else if (holds_whole_file(f)) {
        if (auto st = place(f); !st) return st;  // gone from `active_`
      } else {
        if (auto st = start_attempt(f); !st) return st;
        ++i;
      }
    }
    return Unit{};
  }

  // True when every byte of a hashed file is held, and right: it needs no request. A
  // whole part that is wrong is dropped.
  bool holds_whole_file(Fetch& f) {
    if (f.task->external || f.held == 0 || f.held < f.limit) return false;
    if (held_hash(f) == f.task->hash) return true;
    drop_part(f);
    return false;
  }

  Status start_attempt(Fetch& f) {
    f.final_hash.clear();
    f.counted = 0;
    f.announced.reset();
    f.cut = Cut::none;

    TransferRequest request;
    request.url = request_url(f.task->url);
    // Only a hashed file is continued: nothing could tell a wrong join in any other.
    if (f.held > 0 && (f.task->external || is_file_url(request.url))) drop_part(f);
    f.range_from = f.held;
    request.range_from = f.held;
    if (f.held > 0) request.if_range = f.validator;
    if (f.task->external) request.options.user_agent = kBrowserUserAgent;
    request.options.idle_timeout = options_.idle_limit;
    request.options.file_root = options_.file_root;
    // A retry never meets what a failed attempt left on a pooled connection, and its
    // own connection is not pooled after it.
    request.fresh_connection = f.attempt > 0;
    TransferHandler handler;
    handler.on_response = [&f](const ResponseHead& head) { return on_response(f, head); };
    handler.on_body = [&f](std::string_view piece) { return on_body(f, piece); };
    auto id = transfers_->start(request, std::move(handler));
    if (!id) return id.failure();
    f.transfer = *id;
    f.running = true;
    return Unit{};
  }

  // Settles one attempt: stored, retried later, or the end of the whole fetch. What its
  // callbacks stopped it for comes first; a transfer they let run is judged by its end.
  Status finish_attempt(const TransferOutcome& o) {
    auto it = std::find_if(active_.begin(), active_.end(), [&](const std::unique_ptr<Fetch>& p) {
      return p->running && p->transfer == o.id;
    });
    if (it == active_.end()) return Unit{};
    Fetch& f = **it;
    f.running = false;
    const FileTask& t = *f.task;
    switch (f.cut) {
      case Cut::cancelled:
        return Error{kCancelledText, ErrorKind::cancelled};
      case Cut::storage:
        return Error{f.storage_error, ErrorKind::storage};
      case Cut::other_range:
        return start_over(f);
      case Cut::too_long:
        return retry_wrong_bytes(f, t.external ? too_long_text(t) : t.path + ": hash mismatch");
      case Cut::wrong_hash:
        return retry_wrong_bytes(f, t.path + ": hash mismatch");
      case Cut::none:
        break;
    }

    const long status = o.status;
    const bool failed = o.error || o.stopped;
    const std::string client_error = o.error ? o.error->text : HttpClient::kStoppedByCaller;
    if (status == 416 && f.range_from > 0) return start_over(f);  // the range is refused
    if (status != 0 && (status < 200 || status > 299))
      return retry(f, t.url + " " + std::to_string(status) + " " + reason_phrase(status),
                   status_kind(status));
    if (status == 0) return retry(f, failed ? client_error : "no response", ErrorKind::network);
    if (failed) {
      // Every announced byte arrived, and right, before the connection broke: stored.
      if (!t.external && !f.final_hash.empty()) return place(f);
      counters_.done_bytes.fetch_sub(f.counted, std::memory_order_seq_cst);
      return retry(f, client_error, ErrorKind::network);
    }
    if (!f.file.is_open())
      if (auto opened = open_temp(f); !opened) return opened;  // an empty body
    if (f.final_hash.empty()) f.final_hash = held_hash(f);
    if (!t.external && f.final_hash != t.hash) return retry_wrong_bytes(f, t.path + ": hash mismatch");
    return place(f);
  }

  // The range asked for is refused, or another one came: the file starts over at once,
  // which is no failure of the server's (the next request asks for no range).
  Status start_over(Fetch& f) {
    drop_part(f);
    f.ready_at = Clock::now();
    return Unit{};
  }

  // The attempt brought wrong bytes: they are given back and dropped, and it failed.
  Status retry_wrong_bytes(Fetch& f, const std::string& failure) {
    counters_.done_bytes.fetch_sub(f.counted, std::memory_order_seq_cst);
    drop_part(f);
    return retry(f, failure, ErrorKind::mismatch);
  }

  // The attempt failed with `failure`: the next waits its turn, unless this was the last.
  // What a hashed file holds is kept for it; an outside file starts over.
  Status retry(Fetch& f, const std::string& failure, ErrorKind kind) {
    if (f.task->external && f.held > 0) drop_part(f);
    if (f.parts && f.held > 0) write_tag(f);
    if (f.attempt + 1 >= kAttempts) return Error{kNotDownloadedPrefix + failure, kind};
    ++f.attempt;
    f.ready_at = Clock::now() + f.attempt * options_.retry_unit;
    return Unit{};
  }

  // Renames the verified file into place; a part stays among the parts, whole and
  // closed, for the commit to place with every other file of the job (place_verified).
  Status place(Fetch& f) {
    if (f.parts) {
      f.file.keep();
      forget_validator(*f.parts);
    } else if (auto placed = f.file.commit(f.dest); !placed) {
      return placed.failure();
    }
    return stored(f);
  }

  // An external file beyond its ceiling, which has no hash of its own to fail.
  std::string too_long_text(const FileTask& t) const {
    return t.url + ": " + oversized_body_text(options_.external_limit);
  }

  Status stored(Fetch& f) {
    const FileTask& t = *f.task;
    if (t.size >= f.counted)
      counters_.done_bytes.fetch_add(t.size - f.counted, std::memory_order_seq_cst);
    else
      counters_.done_bytes.fetch_sub(f.counted - t.size, std::memory_order_seq_cst);
    counters_.done_files.fetch_add(1, std::memory_order_seq_cst);
    busy_paths_.erase(f.dest_rel);
    busy_paths_.erase(f.temp_rel);
    auto it = std::find_if(active_.begin(), active_.end(),
                           [&](const std::unique_ptr<Fetch>& p) { return p.get() == &f; });
    active_.erase(it);  // `f` is gone from here on
    on_stored_(t);
    return Unit{};
  }

  std::chrono::milliseconds poll_timeout() const {
    auto wait = kPollLimit;
    const auto now = Clock::now();
    for (const auto& f : active_) {
      if (f->running) continue;
      auto until = std::chrono::duration_cast<std::chrono::milliseconds>(f->ready_at - now);
      wait = std::min(wait, std::max(until, std::chrono::milliseconds(0)));
    }
    return wait;
  }

  const std::vector<FileTask>& tasks_;
  const std::filesystem::path& site_dir_;
  HttpClient& client_;
  const std::stop_token stop_;
  FetchCounters& counters_;
  const std::function<void(const FileTask&)>& on_stored_;
  FetchOptions options_;

  std::unique_ptr<TransferSet> transfers_;
  std::deque<size_t> pending_;
  std::vector<std::unique_ptr<Fetch>> active_;
  std::set<std::string> busy_paths_;
  std::optional<Folder> parts_;  // the folder of FetchOptions::parts_dir, once opened
  HashQueue hashes_;  // last: its thread ends before any fetch it hashes for goes
};

}  // namespace

Status fetch_files(const std::vector<FileTask>& tasks, const std::filesystem::path& site_dir,
                   HttpClient& client, std::stop_token stop, FetchCounters& counters,
                   const std::function<void(const FileTask&)>& on_stored,
                   const FetchOptions& options) noexcept {
  return catch_all<Unit>([&] {
    Engine engine(tasks, site_dir, client, std::move(stop), counters, on_stored, options);
    return engine.run();
  });
}

}  // namespace ml
