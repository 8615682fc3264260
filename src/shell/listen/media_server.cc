#include "shell/listen/media_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <optional>
#include <string_view>
#include <thread>

#include "core/text.h"
#include "shell/listen/loopback.h"

namespace ml {

namespace {
// A media element keeps a connection or two open while it plays; the rest is room for
// connections that idle or trickle, which no longer hold anyone else up.
constexpr std::size_t kMediaConnections = 256;
}  // namespace

struct MediaServer {
  RouterContext router;
  std::string content_base;
  std::string token;
  std::string base;  // "http://127.0.0.1:P/<token>"
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> ended{false};
};

namespace {

// What a Range header asks of a file of `size` bytes: all of it (no header, or a unit
// other than bytes), the bytes [from, from + length), or nothing it can give.
struct RangeAsked {
  enum class Kind { whole, part, unsatisfiable } kind = Kind::whole;
  std::uint64_t from = 0;
  std::uint64_t length = 0;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only; a number too large for 64 bits reads as the largest there is.
std::optional<std::uint64_t> read_number(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec == std::errc::result_out_of_range) return UINT64_MAX;
  return n;
}

// Several ranges get the one range that covers them all, so that an answer is never
// larger than the file, however often a range is repeated. A range that cannot be
// read, or ends before it starts, refuses the whole header, as does a header none of
// whose ranges begins inside the file.
RangeAsked read_range(std::string_view header, std::uint64_t size) {
  RangeAsked asked;
  header = trim(header);
  if (header.empty()) return asked;
  const std::size_t equals = header.find('=');
  const std::string_view unit = trim(header.substr(0, std::min(equals, header.size())));
  if (equals == std::string_view::npos || unit.size() != 5 || !starts_with_nocase(unit, "bytes"))
    return asked;

  asked.kind = RangeAsked::Kind::unsatisfiable;
  std::uint64_t low = UINT64_MAX, high = 0;  // the bytes [low, high] asked for, inside the file
  std::string_view rest = header.substr(equals + 1);
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view one = trim(rest.substr(0, comma));
    if (!one.empty()) {
      const std::size_t dash = one.find('-');
      if (dash == std::string_view::npos) return {RangeAsked::Kind::unsatisfiable};
      const auto first = dash == 0 ? std::optional<std::uint64_t>() : read_number(one.substr(0, dash));
      const auto last = dash + 1 == one.size() ? std::optional<std::uint64_t>()
                                                : read_number(one.substr(dash + 1));
      if ((dash != 0 && !first) || (dash + 1 != one.size() && !last) || (!first && !last))
        return {RangeAsked::Kind::unsatisfiable};
      if (first && last && *first > *last) return {RangeAsked::Kind::unsatisfiable};
      if (!first) {  // the last `*last` bytes
        if (*last > 0 && size > 0) {
          low = std::min(low, size - std::min(*last, size));
          high = size - 1;
        }
      } else if (*first < size) {
        low = std::min(low, *first);
        high = std::max(high, last ? std::min(*last, size - 1) : size - 1);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (low <= high) asked = {RangeAsked::Kind::part, low, high - low + 1};
  return asked;
}

void answer_file(const httplib::Request& req, httplib::Response& res,
                 std::shared_ptr<const FileReader> file, const std::string& content_type) {
  const std::uint64_t size = file->size();
  res.set_header("Accept-Ranges", "bytes");
  const RangeAsked asked = read_range(req.get_header_value("Range"), size);
  switch (asked.kind) {
    case RangeAsked::Kind::whole:
      res.status = 200;
      send_file(res, std::move(file), content_type);
      return;
    case RangeAsked::Kind::part:
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(asked.from) + "-" +
                                          std::to_string(asked.from + asked.length - 1) + "/" +
                                          std::to_string(size));
      send_file(res, std::move(file), content_type, asked.from, asked.length);
      return;
    case RangeAsked::Kind::unsatisfiable:
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
  }
}

// Every answer is cut to its ranges here, if at all: httplib must not cut it again.
void answer(const MediaServer& s, const httplib::Request& req, httplib::Response& res) {
  drop_ranges(req);
  const std::string prefix = "/" + s.token + "/";
  const std::string given = req.target.substr(0, prefix.size());
  if (!same_token(given, prefix)) {
    res.status = 404;
    return;
  }
  SchemeRequest request{"GET", s.content_base + req.target.substr(prefix.size() - 1), {}, {}};
  SchemeResponse response = serve_request(s.router, request);
  const std::string content_type = take_headers(res, response);
  if (response.status == 200 && response.file && response.file->size() > 0)
    return answer_file(req, res, std::move(response.file), content_type);
  res.status = response.status;
  res.body = std::move(response.body);
  res.set_header("Content-Type", content_type);
}

// Only GET and HEAD are answered; any other request's body stays unread.
void refuse(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader&) {
  answer_and_close(req, res, 404, "not found");
}

}  // namespace

Result<std::shared_ptr<MediaServer>> start_media_server(const RouterContext& router,
                                                        std::string content_base) {
  auto s = std::make_shared<MediaServer>();
  s->router = router;
  s->content_base = std::move(content_base);
  auto token = make_token();
  if (!token) return Error{token.error()};
  s->token = *token;
  const int port = bind_listener(s->server, 0, kMediaConnections);
  if (port <= 0) return Error{"cannot bind the media port"};
  s->base = "http://127.0.0.1:" + std::to_string(port) + "/" + s->token;
  MediaServer* raw = s.get();
  s->server.Get(".*", [raw](const httplib::Request& req, httplib::Response& res) { answer(*raw, req, res); });
  s->server.Post(".*", refuse);
  s->server.Put(".*", refuse);
  s->server.Patch(".*", refuse);
  s->server.Delete(".*", refuse);
  // A Range header httplib cannot parse (one range ending before it starts, say) is
  // answered with 416 before any route runs; for a read, the answer then comes from
  // `answer`, which names the file's size.
  s->server.set_error_handler(httplib::Server::HandlerWithResponse(
      [raw](const httplib::Request& req, httplib::Response& res) {
        if (close_unread_body(req, res)) return httplib::Server::HandlerResponse::Handled;
        if (res.status != 416 || res.has_header("Content-Range") || !req.has_header("Range") ||
            (req.method != "GET" && req.method != "HEAD"))
          return httplib::Server::HandlerResponse::Unhandled;
        res.headers.clear();
        answer(*raw, req, res);
        return httplib::Server::HandlerResponse::Handled;
      }));
  s->thread = std::thread([raw] {
    raw->server.listen_after_bind();
    raw->ended = true;
  });
  return s;
}

const std::string& media_base(const MediaServer& server) { return server.base; }

void stop_media_server(MediaServer& s) {
  if (s.thread.joinable()) {
    stop_listener(s.server, s.ended);
    s.thread.join();
  }
}

}  // namespace ml
