/*
 * Offers the installed library as web pages to phones on the network, and turns that server on and
 * off. The listener itself is reached through the `open` and `close` callbacks; each request
 * arrives at answer_class_request, which notes the phone, takes a shelf built from the current
 * library record, routes on it and renders a page or passes a file request to the router.
 * `control` keeps starts and stops from overlapping, while `mutex` guards the on state, the phones
 * and the held shelf. Locks are taken in the order `control`, `mutex`, `settings_lock`.
 */
#include "app/class_server.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

#include "app/app_state.h"
#include "core/text.h"
#include "download/fetch.h"

namespace ml {

namespace {

// The shelf of `record`: the one held when it was built from that very record, else a
// new one, built outside the service's lock so that the other phones go on meanwhile.
std::shared_ptr<const ClassShelf> shelf_for(ClassService& s, const LibraryRecord& record) {
  {
    std::lock_guard<std::mutex> hold(s.mutex);
    // Comparing pointers is enough because a record never changes once made. Holding the record in
    // `shelf_of` also keeps its address from being reused by a later one.
    if (s.shelf && s.shelf_of == record) return s.shelf;
  }
  auto shelf = std::make_shared<const ClassShelf>(class_shelf_of(*record));
  // Two requests may build the same shelf at once; the later one is kept, and each caller still
  // returns the shelf that matches its own record.
  std::lock_guard<std::mutex> hold(s.mutex);
  s.shelf_of = record;
  s.shelf = shelf;
  return shelf;
}

SchemeResponse not_found() {
  return make_response(404, "text/html; charset=utf-8",
                       "<!doctype html><meta charset=\"utf-8\"><meta name=\"viewport\" "
                       "content=\"width=device-width,initial-scale=1\"><title>পাওয়া যায়নি</title>"
                       "<p style=\"font:18px sans-serif;padding:16px\">এই পাতাটি এখানে নেই। "
                       "<a href=\"/\">সব বই</a></p>\n");
}

// One line per phone, once per time the server is on: its address and the time alone.
// The record holds kMaxPhones phones at most, the one heard from longest ago making
// room for a new one, and after kMaxPhones lines one more says that they stop there.
void note_visit(ClassService& s, std::string_view remote) {
  // The caller holds `s.mutex`.
  const auto now = std::chrono::steady_clock::now();
  if (const auto known = s.phones.find(remote); known != s.phones.end()) {
    known->second = now;
    return;
  }
  if (s.phones.size() >= kMaxPhones) {
    s.phones.erase(std::min_element(s.phones.begin(), s.phones.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  s.phones.emplace(std::string(remote), now);
  // The counter runs one past the limit: with a limit of 3, counts 0 to 2 write visits, 3 writes
  // the closing line and becomes 4, and from then on nothing is written. Phones are forgotten only
  // once the limit is reached, so a forgotten phone that returns gets no second visit line.
  if (s.visits_written > kMaxPhones) return;
  const std::string line =
      s.visits_written++ < kMaxPhones
          ? "class: first visit from " + std::string(remote) + " at " + utc_now_iso8601() + "\n"
          : "class: more than " + std::to_string(kMaxPhones) +
                " phones; no more first visits are written until the server is turned on again\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Counts phones by their latest request, so one that has gone quiet stays in the record but drops
// out of this number. The caller holds `s.mutex`.
std::size_t phones_reading(const ClassService& s) {
  const auto since = std::chrono::steady_clock::now() - kPhoneReading;
  return static_cast<std::size_t>(std::count_if(
      s.phones.begin(), s.phones.end(), [&](const auto& p) { return p.second >= since; }));
}

// The caller holds `s.mutex`, and `settings_lock` is taken inside it. Code that holds
// `settings_lock` must therefore not go on to take `s.mutex`.
Json status_locked(AppState& app, ClassService& s) {
  Json out;
  out["on"] = s.on;
  out["port"] = s.on ? Json(s.port) : Json(nullptr);
  Json urls = Json::array();
  if (s.on) {
    // The wildcard address is not one a phone can open, so each interface's own address is listed
    // instead; a specific address is listed alone.
    const auto addresses = s.address == "0.0.0.0" ? interface_addresses()
                                                  : std::vector<InterfaceAddress>{{"", s.address}};
    for (const InterfaceAddress& a : addresses)
      urls.push_back("http://" + a.address + ":" + std::to_string(s.port));
    if (addresses.empty()) urls.push_back("http://127.0.0.1:" + std::to_string(s.port));
  }
  out["urls"] = std::move(urls);
  out["phones"] = s.on ? phones_reading(s) : 0;
  {
    std::lock_guard<std::mutex> hold(app.settings_lock);
    out["keep"] = app.settings.class_keep;
  }
  return out;
}

// The lock is held across the write so that the file and memory change in the same order. If the
// write fails, the choice still holds in memory for this run and the caller carries on.
void save_keep(AppState& app, bool keep) {
  std::lock_guard<std::mutex> hold(app.settings_lock);
  if (app.settings.class_keep == keep) return;
  app.settings.class_keep = keep;
  if (Status st = save_settings(app.data_dir, app.settings); !st) {
    std::fprintf(stderr, "%s: not saved (%s)\n", kSettingsFile, st.error().c_str());
    std::fflush(stderr);
  }
}

}  // namespace

// Gathers what the pages show and, in `files` and `chapters`, what may be asked for. A file left
// out of `files` is answered as not found, so any new kind of stored file has to be added here.
ClassShelf class_shelf_of(const Local& local) {
  ClassShelf shelf;
  for (const auto& [id, b] : local.books) {
    ClassBook book;
    book.id = id;
    book.title = b.title;
    book.class_n = b.class_n;
    book.class_label = b.class_label;
    if (b.cover) {
      book.cover = std::string(cover_site_path(*b.cover));
      if (!book.cover.empty()) shelf.files.insert(book.cover);
    }
    book.color = b.color.value_or("");
    for (const auto& [key, c] : b.chapters) {
      book.chapters.push_back({key, c.n, c.label, c.title});
      shelf.chapters.insert(key);
      for (const FileEntry& f : c.files) shelf.files.insert(f.path);
    }
    // The key settles equal chapter numbers, giving the same order whatever order the chapters
    // came in.
    std::sort(book.chapters.begin(), book.chapters.end(),
              [](const ClassChapter& x, const ClassChapter& y) { return x.n < y.n || (x.n == y.n && x.key < y.key); });
    shelf.books.push_back(std::move(book));
  }
  std::stable_sort(shelf.books.begin(), shelf.books.end(), [](const ClassBook& x, const ClassBook& y) {
    return x.class_n < y.class_n || (x.class_n == y.class_n && x.title < y.title);
  });
  for (const FileEntry& f : local.shared_files) shelf.files.insert(f.path);
  for (const auto& [url, copy] : local.ext)
    if (auto stored = ext_local_path(url)) shelf.files.insert(std::move(*stored));
  return shelf;
}

SchemeResponse answer_class_request(AppState& app, std::string_view method,
                                    std::string_view target, std::string_view remote) {
  try {
    ClassService& s = app.classroom;
    {
      // The lock ends with this block because shelf_for takes the same mutex, which is not
      // recursive.
      std::lock_guard<std::mutex> hold(s.mutex);
      note_visit(s, remote);
    }
    // The library the page reads, as last saved.
    const std::shared_ptr<const ClassShelf> shelf = shelf_for(s, current_library(library_context(app)));
    const ClassRoute route = class_route(method, target, *shelf);
    switch (route.answer) {
      case ClassAnswer::not_allowed: {
        SchemeResponse r = make_response(405, "text/plain; charset=utf-8", "method not allowed");
        r.headers.emplace_back("Allow", "GET, HEAD");
        return r;
      }
      case ClassAnswer::home:
        return make_response(200, "text/html; charset=utf-8", class_home_page(*shelf));
      case ClassAnswer::book:
        // A book that the shelf does not hold yields no page and falls through to the not-found
        // answer.
        if (auto page = class_book_page(*shelf, route.book))
          return make_response(200, "text/html; charset=utf-8", std::move(*page));
        return not_found();
      case ClassAnswer::font:
        if (s.font.empty()) return not_found();
        return make_response(200, "font/woff2", s.font);
      case ClassAnswer::site: {
        // The router's pages lead home to "/", the phone page, never to the app's.
        static const std::shared_ptr<AppHome> kPhoneHome = [] {
          auto home = std::make_shared<AppHome>();
          home->url = "/";
          return home;
        }();
        // Only what the library records is served, and no page elsewhere may read it.
        const RouterContext router{app.site_dir, "", kPhoneHome, {},
                                   std::shared_ptr<const std::set<std::string>>(shelf, &shelf->files)};
        // The router's set of permitted files points into the shelf and shares its ownership, so
        // it stays valid even if a newer shelf replaces this one meanwhile.
        SchemeResponse r = serve_request(router, SchemeRequest{std::string(method), route.target, {}, {}});
        return r.status == 404 ? not_found() : r;
      }
      case ClassAnswer::not_found:
        break;
    }
    return not_found();
  } catch (...) {
    // Built without a body, since making the usual page allocates and could throw again, for
    // instance when memory has run out.
    SchemeResponse r;
    r.status = 404;
    return r;
  }
}

Json class_status(AppState& app) {
  std::lock_guard<std::mutex> hold(app.classroom.mutex);
  return status_locked(app, app.classroom);
}

// `control` is held throughout, but `mutex` only for short steps, so requests are not held up
// while a port is opened. If the server is already on, `port` is ignored and only `keep` is
// updated.
Result<Json> start_class(AppState& app, bool keep, int port) {
  ClassService& s = app.classroom;
  std::lock_guard<std::mutex> control(s.control);
  if (!s.open) return Error{"no class server in this window", ErrorKind::bad_argument};
  bool on;
  {
    std::lock_guard<std::mutex> hold(s.mutex);
    on = s.on;
  }
  if (!on) {
    std::vector<int> ports;
    if (port >= 0) {
      ports.push_back(port);
    } else {
      // Without a given port, eleven consecutive ports are tried, then 0, which lets the system
      // pick a free one. The port actually bound is the one recorded, and if all fail the last
      // reason is returned.
      for (int p = kClassPort; p <= kClassPort + 10; ++p) ports.push_back(p);
      ports.push_back(0);
    }
    std::string why;
    for (int p : ports) {
      auto bound = s.open(p);
      if (bound) {
        std::lock_guard<std::mutex> hold(s.mutex);
        s.on = true;
        s.port = *bound;
        s.phones.clear();
        s.visits_written = 0;
        on = true;
        break;
      }
      why = bound.error();
    }
    if (!on) return Error{why, ErrorKind::network};
  }
  // Reached only with the server on, so a failed start leaves the saved choice as it was.
  save_keep(app, keep);
  return class_status(app);
}

void close_class(AppState& app) {
  ClassService& s = app.classroom;
  std::lock_guard<std::mutex> control(s.control);
  bool was_on;
  {
    std::lock_guard<std::mutex> hold(s.mutex);
    was_on = s.on;
    s.on = false;
    s.port = 0;
    s.phones.clear();
    s.visits_written = 0;
  }
  // Called after `mutex` is released: a close that waits for requests under way would otherwise
  // deadlock with answer_class_request, which needs that mutex.
  if (was_on && s.close) s.close();
}

// Unlike close_class, this also clears the saved choice, so the server does not come back at the
// next launch.
Json stop_class(AppState& app) {
  close_class(app);
  save_keep(app, false);
  return class_status(app);
}

void start_class_at_launch(AppState& app, int port) {
  bool keep;
  {
    std::lock_guard<std::mutex> hold(app.settings_lock);
    keep = app.settings.class_keep;
  }
  if (port < 0 && !keep) return;
  // Passes the stored `keep` back unchanged, so a port given for one launch starts the server
  // without altering what later launches do.
  auto started = start_class(app, keep, port);
  if (!started) {
    std::fprintf(stderr, "class server: %s\n", started.error().c_str());
    std::fflush(stderr);
    return;
  }
  for (const auto& url : (*started)["urls"]) std::printf("class: %s\n", url.get<std::string>().c_str());
  std::fflush(stdout);
}

}  // namespace ml
