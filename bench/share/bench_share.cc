// The sharing benchmark's engine side: writes the demo site as a folder, imports every
// book of a folder into a fresh data directory, or exports every installed book of a
// data directory to a folder. Each prints the seconds of the engine's own work, from the
// start of the job to its end; the process around it is timed from outside as well.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/http.h"
#include "demo/site.h"
#include "download/download.h"
#include "download/share.h"
#include "library/library.h"

namespace fs = std::filesystem;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: bench_share site <dir> | import <source-dir> <data-dir> | "
               "export <data-dir> <dest-dir>\n");
  return 2;
}

struct Machine {
  fs::path data, site;
  ml::FairMutex lock;
  ml::LibraryRecord library;
  std::shared_ptr<ml::HttpClient> client = std::move(*ml::HttpClient::create());
  ml::EventSink emit = [](std::string_view, const ml::Json&) {};
  std::atomic<bool> busy{false};
  ml::JobRunner runner;

  explicit Machine(const fs::path& dir) : data(dir), site(dir / "site") {
    fs::create_directories(site);
    library = std::make_shared<const ml::Local>(ml::load_library(data / "state.json"));
  }
  ml::JobContext job() {
    return {{lock, library, data, site}, client.get(), emit, busy, runner};
  }
};

// Prints the seconds the engine spent, from the job's start to its end.
int timed(const std::chrono::steady_clock::time_point started, const ml::Status& st) {
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().c_str());
    return 1;
  }
  std::printf("%.4f\n", spent.count());
  return 0;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string verb = argv[1];
  if (verb == "site") {
    for (const auto& [path, file] : ml::demo::build_demo_site(false).files) {
      const fs::path p = fs::path(argv[2]) / path;
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << file.bytes;
    }
    return 0;
  }
  if (argc < 4) return usage();
  Machine m(argv[verb == "import" ? 3 : 2]);
  if (verb == "import") {
    // Every book the folder offers, every file checked against its hash.
    const auto started = std::chrono::steady_clock::now();
    auto origin = ml::source_origin(argv[2]);
    if (!origin) return fail(origin.error());
    auto offered = ml::share_catalogue(*m.client, argv[2]);
    if (!offered) return fail(offered.error());
    ml::Plan plan;
    for (const auto& c : (*offered)["manifest"]["classes"])
      for (const auto& b : c["books"]) plan.books.push_back(b["id"].get<std::string>());
    plan.origin = *origin;
    return timed(started, ml::run_download(m.job(), plan));
  }
  if (verb == "export") {
    ml::ExportRequest request;
    for (const auto& [id, book] : m.library->books) request.books.push_back(id);
    request.dest = fs::absolute(argv[3]);
    const auto started = std::chrono::steady_clock::now();
    return timed(started, ml::run_export(m.job(), request));
  }
  return usage();
}
