// The download engine on a slow link.
//   bench_link site WWW LIST MB   writes every file the demo site's desktop documents list
//                                 (manifest, shared files, each book's cover and chapters;
//                                 a shared file once) under WWW, plus one file of MB
//                                 megabytes (media/large.bin), and lists them in LIST
//                                 ("path size hash" per line);
//   bench_link site-app WWW LIST MB
//                                 the same files and list, and with them the whole demo site
//                                 (its desktop documents and pages), the large file listed
//                                 in the first chapter of the first book: what the
//                                 application itself downloads;
//   bench_link fetch BASE LIST OUT
//                                 fetches every listed file from BASE into OUT with hashes
//                                 verified, six at a time, and prints "seconds files bytes";
//   bench_link app DATA           the application as its page drives it: every book of the
//                                 catalogue at $MIROLANTA_SERVER downloaded into a new data
//                                 directory DATA through the commands, and after a job that
//                                 ends with a network failure the server asked again after 5,
//                                 10, 20… (at most 60) seconds and the kept plan continued
//                                 once it answers. Prints "seconds jobs".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "core/hash.h"
#include "core/http.h"
#include "core/json.h"
#include "demo/site.h"
#include "download/fetch.h"
#include "../fetch_list.h"

namespace {

struct Listed {
  std::string path;
  std::uint64_t size = 0;
  std::string hash;
};

bool write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

int site(const std::string& www, const std::string& list_path, int large_mb, bool whole) {
  const ml::demo::DemoSite demo = ml::demo::build_demo_site(false);
  if (whole)
    for (const auto& [path, file] : demo.files)
      if (!write_file(std::filesystem::path(www) / path, file.bytes)) return 1;
  auto doc = [&](const std::string& path) {
    return ml::Json::parse(demo.files.at(path).bytes);
  };
  std::vector<Listed> listed;
  std::set<std::string> seen;
  auto add = [&](const ml::Json& entry) {  // [path, size, hash]
    const auto path = entry[0].get<std::string>();
    if (seen.insert(path).second)
      listed.push_back({path, entry[1].get<std::uint64_t>(), entry[2].get<std::string>()});
  };
  const ml::Json shared = doc("desktop/shared.json");
  for (const auto& e : shared["files"]) add(e);
  const ml::Json manifest = doc("desktop/manifest.json");
  for (const auto& c : manifest["classes"])
    for (const auto& book : c["books"]) {
      const ml::Json b = doc("desktop/books/" + book["id"].get<std::string>() + ".json");
      if (b.contains("cover")) add(b["cover"]);
      for (const auto& [key, files] : b["chapters"].items())
        for (const auto& e : files) add(e);
    }

  std::ofstream list(list_path);
  for (const Listed& f : listed) {
    const std::string& bytes = demo.files.at(f.path).bytes;
    if (bytes.size() != f.size || ml::content_hash(bytes) != f.hash) {
      std::cerr << "listed file does not match its document: " << f.path << '\n';
      return 1;
    }
    if (!write_file(std::filesystem::path(www) / f.path, bytes)) {
      std::cerr << "cannot write " << f.path << '\n';
      return 1;
    }
    list << f.path << ' ' << f.size << ' ' << f.hash << '\n';
  }
  if (large_mb > 0) {
    // Random bytes: nothing on the way can make them smaller.
    std::mt19937_64 rng(7);
    std::string bytes(static_cast<size_t>(large_mb) * 1000 * 1000, '\0');
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(&bytes[i], &v, 8);
    }
    const std::string path = "media/large.bin";
    if (!write_file(std::filesystem::path(www) / path, bytes)) return 1;
    const std::string hash = ml::content_hash(bytes);
    list << path << ' ' << bytes.size() << ' ' << hash << '\n';
    if (whole) {
      const ml::Json manifest = doc("desktop/manifest.json");
      const std::string first = manifest["classes"][0]["books"][0]["id"].get<std::string>();
      const std::string book_path = "desktop/books/" + first + ".json";
      ml::Json book = doc(book_path);
      book["chapters"].begin()->push_back(ml::Json::array({path, bytes.size(), hash}));
      if (!write_file(std::filesystem::path(www) / book_path, book.dump())) return 1;
    }
  }
  return list ? 0 : 1;
}


// The application on DATA, driven as its page drives it (see the head of this file).
int app(const std::string& data) {
  using namespace std::chrono;
  const auto started = steady_clock::now();
  ml::SetupOptions options;
  options.data_dir = std::filesystem::path(data);
  auto made = ml::setup(options);
  if (!made) {
    std::cerr << made.error() << '\n';
    return 1;
  }
  ml::AppState& state = **made;
  std::mutex m;
  std::condition_variable cv;
  std::optional<ml::Json> done;
  state.emit = [&](std::string_view event, const ml::Json& payload) {
    if (event != "dl-done") return;
    std::lock_guard<std::mutex> hold(m);
    done = payload;
    cv.notify_all();
  };
  // {"manifest", "online"}: the catalogue, and whether the server answered for it.
  auto answers = [&] {
    auto got = ml::dispatch(state, "manifest", ml::Json::object());
    return got && got->value("online", false) ? std::optional<ml::Json>(std::move(*got)) : std::nullopt;
  };
  const auto manifest = answers();
  if (!manifest) {
    std::cerr << "the server does not answer\n";
    return 1;
  }
  const ml::Json& catalogue = (*manifest)["manifest"];
  ml::Json books = ml::Json::array();
  for (const auto& c : catalogue["classes"])
    for (const auto& b : c["books"]) books.push_back(b["id"]);
  ml::Json plan = {{"books", books}, {"chapters", nullptr}};
  for (int jobs = 1;; ++jobs) {
    {
      std::lock_guard<std::mutex> hold(m);
      done.reset();
    }
    if (auto st = ml::dispatch(state, "start_download", {{"plan", plan}}); !st) {
      std::cerr << "start_download: " << st.error() << '\n';
      return 1;
    }
    ml::Json result;
    {
      std::unique_lock<std::mutex> hold(m);
      cv.wait(hold, [&] { return done.has_value(); });
      result = *done;
    }
    if (result.value("ok", false)) {
      std::printf("%.2f %d\n", duration<double>(steady_clock::now() - started).count(), jobs);
      return 0;
    }
    std::cerr << "job " << jobs << ": " << result.dump() << '\n';
    if (result.value("kind", "") != "network") return 1;
    // As the page waits for the link: the server asked again after growing pauses.
    for (auto pause = seconds(5);; pause = std::min(pause * 2, seconds(60))) {
      std::this_thread::sleep_for(pause);
      if (answers()) break;
    }
    auto info = ml::dispatch(state, "info", ml::Json::object());
    if (!info || !(*info)["pending"].is_object()) {
      std::cerr << "no kept plan after a failed job\n";
      return 1;
    }
    plan = {{"books", (*info)["pending"]["books"]}, {"chapters", (*info)["pending"]["chapters"]}};
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "site" && argc == 5) return site(argv[2], argv[3], std::atoi(argv[4]), false);
  if (mode == "site-app" && argc == 5) return site(argv[2], argv[3], std::atoi(argv[4]), true);
  if (mode == "fetch" && argc == 5) return bench::fetch_list(argv[2], argv[3], argv[4]);
  if (mode == "app" && argc == 3) return app(argv[2]);
  std::cerr << "usage: bench_link site|site-app WWW LIST MB | fetch BASE LIST OUT | app DATA\n";
  return 2;
}
