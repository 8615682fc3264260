// Planning over a large installed library.
//   bench_plan generate DIR          writes 20,000 files (1-24 KB) under DIR/site and
//                                    lists them in DIR/list.txt ("path size hash");
//   bench_plan plan DIR recorded     plans a job over them with every file recorded in
//                                    the library (existence only), after altering every
//                                    file's bytes, so any file that were read would be
//                                    planned for fetching (run it last);
//   bench_plan plan DIR unrecorded   plans with an empty library: every file is hashed;
//   bench_plan verify DIR            `verify_file` over every listed file.
// Each mode prints "seconds tasks bytes_read_by_read_calls".
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "core/hash.h"
#include "download/fetch.h"
#include "download/planner.h"
#include "fixture/fixture_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<ml::FileEntry> read_list(const fs::path& dir) {
  std::vector<ml::FileEntry> out;
  std::ifstream in(dir / "list.txt");
  ml::FileEntry e;
  while (in >> e.path >> e.size >> e.hash) out.push_back(e);
  return out;
}

// Bytes this process has read through read-like calls (files and sockets alike).
unsigned long long rchar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  unsigned long long value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

int generate(const fs::path& dir) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<size_t> size_of(1000, 24000);
  std::ofstream list(dir / "list.txt");
  for (int i = 0; i < 20000; ++i) {
    const std::string rel = "book/c" + std::to_string(i / 200) + "/p" + std::to_string(i) + ".js";
    std::string bytes(size_of(rng), '\0');
    for (size_t k = 0; k + 8 <= bytes.size(); k += 8) {
      const std::uint64_t v = rng();
      std::memcpy(&bytes[k], &v, 8);
    }
    fs::create_directories((dir / "site" / rel).parent_path());
    std::ofstream(dir / "site" / rel, std::ios::binary) << bytes;
    list << rel << ' ' << bytes.size() << ' ' << ml::content_hash(bytes) << '\n';
  }
  return 0;
}

int plan(const fs::path& dir, bool recorded) {
  const auto files = read_list(dir);
  ml::fixture::FixtureServer server(false);
  ml::Json chapters = ml::Json::object(), book_chapters = ml::Json::array();
  ml::LocalBook local_book{"b", "t", 1, "l", {}, {}, "", {}};
  for (size_t c = 0; c * 200 < files.size(); ++c) {
    const std::string key = "c" + std::to_string(c);
    ml::Json list = ml::Json::array();
    ml::LocalChapter lc;
    for (size_t i = c * 200; i < std::min(files.size(), (c + 1) * 200); ++i) {
      list.push_back({files[i].path, files[i].size, files[i].hash});
      lc.files.push_back(files[i]);
    }
    chapters[key] = list;
    book_chapters.push_back({{"key", key}, {"title", key}});
    local_book.chapters[key] = lc;
  }
  auto doc = [](const ml::Json& j) { return ml::fixture::text(j.dump()); };
  server.route("/desktop/manifest.json",
               doc({{"classes", {{{"n", 1}, {"books", {{{"id", "b"}, {"chapters", book_chapters}}}}}}}}));
  server.route("/desktop/shared.json", doc(ml::Json::object()));
  server.route("/desktop/books/b.json", doc({{"chapters", chapters}}));
  ::setenv("MIROLANTA_SERVER", server.origin().c_str(), 1);

  ml::AppState app;
  app.data_dir = dir;
  app.site_dir = dir / "site";
  app.client = std::move(*ml::HttpClient::create(server.client_config()));
  if (recorded) {
    ml::Local recorded_library;
    recorded_library.books["b"] = local_book;
    app.library = std::make_shared<const ml::Local>(std::move(recorded_library));
    // Altered bytes of the same length: a file that were read would be planned.
    for (const auto& f : files) {
      std::fstream io(app.site_dir / f.path, std::ios::in | std::ios::out | std::ios::binary);
      io.seekp(0);
      io.put('#');
    }
  }
  (void)app.client->get(server.origin() + "/desktop/shared.json");  // the server is up

  const auto before = rchar();
  const auto start = Clock::now();
  const ml::Snapshot snap = ml::take_snapshot(ml::library_context(app));
  auto jp = ml::make_plan(ml::job_context(app), snap, ml::Plan{{"b"}, std::nullopt});
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto read = rchar() - before;
  if (!jp) {
    std::cerr << jp.error() << '\n';
    return 1;
  }
  std::printf("%.3f %zu %llu\n", seconds, jp->tasks.size(), read);
  return 0;
}

int verify(const fs::path& dir) {
  const auto files = read_list(dir);
  const auto before = rchar();
  const auto start = Clock::now();
  size_t bad = 0;
  for (const auto& f : files) bad += !ml::verify_file(dir / "site", f.path, f.size, f.hash);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.3f %zu %llu\n", seconds, bad, rchar() - before);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  if (mode == "generate") return generate(argv[2]);
  if (mode == "plan" && argc == 4) return plan(argv[2], std::string(argv[3]) == "recorded");
  if (mode == "verify") return verify(argv[2]);
  std::cerr << "usage: bench_plan generate|verify DIR | plan DIR recorded|unrecorded\n";
  return 2;
}
