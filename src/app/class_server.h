#pragma once
// The class server: the installed lessons served read-only to the phones of a class on
// the school network, while the teacher has it on. What it answers is class_route's
// (serve/class_routes.h); this holds its state, what it serves from, and its commands.
// The listener itself is the shell's: it fills ClassService::open and ::close.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/interfaces.h"
#include "core/json.h"
#include "core/result.h"
#include "library/library.h"
#include "serve/class_routes.h"
#include "serve/serve.h"

namespace ml {

struct AppState;

// The port the class server asks for first; when it is taken, the next few, then any.
inline constexpr int kClassPort = 8080;
// A phone counts as reading while it has asked for something within this time.
inline constexpr std::chrono::seconds kPhoneReading{120};
// The most phones the server keeps in mind at once, and the most "first visit" lines
// it writes, each time it is turned on: far more than the phones of a whole school, so
// that only a flood of made-up source addresses reaches it. A new phone beyond it takes
// the place of the one heard from longest ago; one more line says when the lines stop.
inline constexpr std::size_t kMaxPhones = 1000;

struct ClassService {
  // Binds and starts the listener on `port` (0: any free one) and answers the port it
  // got; stops it. Set by the shell before any command runs; empty: no class server.
  std::function<Result<int>(int port)> open;
  std::function<void()> close;
  // The Bengali font of the phone pages, and the address `open` binds ("0.0.0.0":
  // every interface), both set by the shell with `open`.
  std::string font;
  std::string address = "0.0.0.0";

  // Held by a start or a stop for all of it, so that they come one after another; a
  // stop closes the listener outside `mutex`, which the listener's handlers take.
  std::mutex control;
  std::mutex mutex;  // guards what follows
  bool on = false;
  int port = 0;
  // What the phones are offered: the shelf of the published library record `shelf_of`,
  // the same record the page reads; built again once the published record is another.
  LibraryRecord shelf_of;
  std::shared_ptr<const ClassShelf> shelf;
  // Each phone's last request, by address, since the server was turned on: at most
  // kMaxPhones of them.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> phones;
  std::size_t visits_written = 0;  // "first visit" lines since the server was turned on
};

// The installed books as the phones see them: by class, then title; chapters by number.
ClassShelf class_shelf_of(const Local& local);

// The answer to one request from the network, by class_route; of the site, only the
// files the library records are served. A phone's first request writes "class: first
// visit from <address> at <UTC time>" on standard error (kMaxPhones bounds the lines).
// Never throws.
SchemeResponse answer_class_request(AppState& app, std::string_view method,
                                    std::string_view target, std::string_view remote);

// The state the shelf shows: {on, port, urls, phones, keep}; `urls` one
// "http://<address>:<port>" for each interface address (loopback's when there is none).
Json class_status(AppState& app);
// Turns the server on (kept on across restarts when `keep`) and answers class_status.
// `port` < 0 is kClassPort and the next ten, then any free one.
// Error: why no port could be bound.
Result<Json> start_class(AppState& app, bool keep, int port = -1);
// Turns it off (and no longer on at the next start) and answers class_status.
Json stop_class(AppState& app);
// At the end of the process: off, the teacher's choice kept as it is.
void close_class(AppState& app);
// At start: on when the teacher kept it on, or always on `port` when one is given
// (a computer that only serves). A failure is written on standard error.
void start_class_at_launch(AppState& app, int port);

}  // namespace ml
