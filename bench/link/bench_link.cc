// The download engine on a slow link.
//   bench_link site WWW LIST MB   writes every file the demo site's desktop documents list
//                                 (manifest, shared files, each book's cover and chapters;
//                                 a shared file once) under WWW, plus one file of MB
//                                 megabytes (media/large.bin), and lists them in LIST
//                                 ("path size hash" per line);
//   bench_link fetch BASE LIST OUT
//                                 fetches every listed file from BASE into OUT with hashes
//                                 verified, six at a time, and prints "seconds files bytes".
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

int site(const std::string& www, const std::string& list_path, int large_mb) {
  const ml::demo::DemoSite demo = ml::demo::build_demo_site(false);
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
    list << path << ' ' << bytes.size() << ' ' << ml::content_hash(bytes) << '\n';
  }
  return list ? 0 : 1;
}


}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "site" && argc == 5) return site(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "fetch" && argc == 5) return bench::fetch_list(argv[2], argv[3], argv[4]);
  std::cerr << "usage: bench_link site WWW LIST MB | fetch BASE LIST OUT\n";
  return 2;
}
