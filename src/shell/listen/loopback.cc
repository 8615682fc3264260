#include "shell/listen/loopback.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>

#include "core/text.h"

namespace ml {

Result<std::string> make_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error{"no random bytes for the token"};
  static const char* hex = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += hex[b >> 4];
    token += hex[b & 15];
  }
  return token;
}

bool same_token(const std::string& given, const std::string& token) {
  return given.size() == token.size() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

void send_file(httplib::Response& res, std::shared_ptr<const FileReader> file,
               const std::string& content_type) {
  const std::uint64_t size = file->size();
  send_file(res, std::move(file), content_type, 0, size);
}

void send_file(httplib::Response& res, std::shared_ptr<const FileReader> file,
               const std::string& content_type, std::uint64_t from, std::uint64_t length) {
  struct Sending {
    std::shared_ptr<const FileReader> file;
    std::unique_ptr<char[]> piece;
  };
  auto sending = std::make_shared<Sending>(Sending{std::move(file), nullptr});
  res.set_content_provider(
      static_cast<std::size_t>(length), content_type,
      [sending, from](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (!sending->piece) sending->piece.reset(new (std::nothrow) char[kBodyPiece]);
        if (!sending->piece) return false;
        auto n = sending->file->read_at(from + offset, sending->piece.get(),
                                        std::min(length, kBodyPiece));
        if (!n || *n == 0) return false;
        return sink.write(sending->piece.get(), *n);
      },
      // Frees the piece and closes the file as soon as the answer has gone, whatever the
      // connection does next.
      [sending](bool) {
        sending->piece.reset();
        sending->file.reset();
      });
}

namespace {

// Equal but for the case of ASCII letters; `lower` is given in lower case.
bool same_name(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() && starts_with_nocase(a, lower);
}

// httplib hands each accepted connection to its task queue as one task that serves it
// to its end, and its own pool has a fixed number of threads: a few idle connections
// took them all. This queue starts a thread for each connection and makes the accepting
// loop wait while `cap` of them run. (A task queue is the one interface httplib offers
// for this.)
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::size_t cap) : cap_(cap) {}

  void enqueue(std::function<void()> task) override {
    std::unique_lock<std::mutex> lock(m_);
    changed_.wait(lock, [&] { return running_ < cap_; });
    std::list<std::thread> ended;
    ended.splice(ended.end(), ended_);
    threads_.emplace_back();
    const auto slot = std::prev(threads_.end());
    auto held = std::make_shared<std::function<void()>>(std::move(task));
    try {
      // The thread moves its own slot to `ended_` under the lock, which is held here
      // until the slot holds the thread.
      *slot = std::thread([this, slot, held] {
        (*held)();
        *held = nullptr;
        std::lock_guard<std::mutex> l(m_);
        ended_.splice(ended_.end(), threads_, slot);
        --running_;
        changed_.notify_all();
      });
      ++running_;
    } catch (...) {
      // No thread to be had: the connection is served here, holding up the accepting
      // loop rather than being dropped.
      threads_.erase(slot);
      lock.unlock();
      (*held)();
    }
    if (lock.owns_lock()) lock.unlock();
    for (std::thread& t : ended) t.join();
  }

  void shutdown() override {
    std::unique_lock<std::mutex> lock(m_);
    changed_.wait(lock, [&] { return running_ == 0; });
    std::list<std::thread> ended;
    ended.splice(ended.end(), ended_);
    lock.unlock();
    for (std::thread& t : ended) t.join();
  }

 private:
  const std::size_t cap_;
  std::mutex m_;
  std::condition_variable changed_;
  std::size_t running_ = 0;
  std::list<std::thread> threads_;  // running
  std::list<std::thread> ended_;    // to be joined
};

// A client gets a couple of seconds to send its next request on a connection it keeps
// open; a request under way gets five seconds for each read and each write.
constexpr time_t kIdleSeconds = 2;
constexpr time_t kReadSeconds = 5;
constexpr const char* kLoopbackAddress = "127.0.0.1";

}  // namespace

int bind_listener(httplib::Server& server, int port, std::size_t connections) {
  server.new_task_queue = [connections] { return new ConnectionThreads(connections); };
  server.set_keep_alive_timeout(kIdleSeconds);
  server.set_read_timeout(kReadSeconds, 0);
  server.set_write_timeout(kReadSeconds, 0);
  // Only for a body httplib would read itself, which no handler leaves to it.
  server.set_payload_max_length(kMaxRequestBody);
  // Each answer goes out at once: with Nagle's algorithm and the peer's delayed ACK a
  // small answer or the tail of a large one waits 20-40 ms. Accepted connections take
  // the option from the listening socket.
  server.set_tcp_nodelay(true);
  // httplib never reads the body of a GET, HEAD or OPTIONS request and would take it
  // for the next request; no client of these listeners sends one.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    const bool read = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
    if (!read || !has_body(req)) return httplib::Server::HandlerResponse::Unhandled;
    answer_and_close(req, res, 400, "request refused");
    return httplib::Server::HandlerResponse::Handled;
  });
  // httplib's own options would let another socket share the port (SO_REUSEPORT).
  auto listening = std::make_shared<int>(-1);
  server.set_socket_options([listening](int fd) {
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    *listening = fd;
  });
  const int bound = port == 0 ? server.bind_to_any_port(kLoopbackAddress)
                              : (server.bind_to_port(kLoopbackAddress, port) ? port : 0);
  if (bound <= 0) return 0;
  // httplib listens with a queue of 5: a burst of connections beyond it, while the
  // accepting thread waits for a core, has each further one wait a second to retry.
  if (*listening >= 0) ::listen(*listening, SOMAXCONN);
  return bound;
}

bool has_body(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  const std::string length = req.get_header_value("Content-Length");
  return !length.empty() && length.find_first_not_of('0') != std::string::npos;
}

Result<std::string> read_body(const httplib::Request& req, const httplib::ContentReader& reader,
                              std::size_t limit) {
  const Error too_large{"request body too large", ErrorKind::bad_argument};
  const Error unreadable{"request body unreadable", ErrorKind::network};
  if (!has_body(req)) return std::string();
  if (req.has_header("Transfer-Encoding")) {
    if (!same_name(req.get_header_value("Transfer-Encoding"), "chunked")) return unreadable;
  } else {
    const std::string text = req.get_header_value("Content-Length");
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (ec == std::errc::result_out_of_range) return too_large;
    if (ec != std::errc() || end != text.data() + text.size()) return unreadable;
    if (length > limit) return too_large;
  }
  // httplib's reader of form parts calls a receiver that is not given here.
  if (req.is_multipart_form_data()) return unreadable;
  std::string body;
  bool over = false;
  const bool read = reader([&](const char* data, std::size_t n) {
    if (n > limit - body.size()) {
      over = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (over) return too_large;
  if (!read) return unreadable;
  return body;
}

void answer_and_close(const httplib::Request& req, httplib::Response& res, int status,
                      std::string text) {
  drop_ranges(req);
  res.status = status;
  res.set_header("Connection", "close");
  auto body = std::make_shared<const std::string>(std::move(text));
  res.set_content_provider(
      body->size(), "text/plain; charset=utf-8",
      [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        sink.write(body->data() + offset, length);
        // httplib closes a connection whose answer it could not finish, and this is its
        // only way for a handler to close one: the text is out, and false ends it.
        return false;
      });
}

bool close_unread_body(const httplib::Request& req, httplib::Response& res) {
  if (res.status < 400 || !res.body.empty() || res.content_provider_ || !has_body(req)) return false;
  res.headers.clear();
  answer_and_close(req, res, res.status, "request refused");
  return true;
}

void drop_ranges(const httplib::Request& req) {
  const_cast<httplib::Request&>(req).ranges.clear();
}

std::string take_headers(httplib::Response& res, const SchemeResponse& response) {
  std::string content_type = "application/octet-stream";
  for (const auto& [name, value] : response.headers) {
    if (same_name(name, "content-type")) {
      content_type = value;
    } else if (!same_name(name, "content-length")) {
      res.set_header(name, value);
    }
  }
  return content_type;
}

void stop_listener(httplib::Server& server, const std::atomic<bool>& ended) {
  while (!server.is_running() && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server.stop();
}

}  // namespace ml
