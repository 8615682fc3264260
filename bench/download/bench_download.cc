// The download engine against a local web server.
//   bench_download generate WWW LIST   writes 2,000 small files (1-50 KB) and 10 large
//                                      ones (20 MB) under WWW and lists them in LIST
//                                      ("path size hash" per line);
//   bench_download fetch BASE LIST OUT fetches every listed file from BASE into OUT with
//                                      hashes verified, and prints "seconds files bytes".
#include <chrono>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/http.h"
#include "download/fetch.h"
#include "../fetch_list.h"

namespace {

int generate(const std::string& www, const std::string& list_path) {
  std::mt19937_64 rng(42);
  std::ofstream list(list_path);
  auto write = [&](const std::string& rel, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i + 8 <= size; i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(&bytes[i], &v, 8);
    }
    const auto path = std::filesystem::path(www) / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    list << rel << ' ' << size << ' ' << ml::content_hash(bytes) << '\n';
  };
  std::uniform_int_distribution<size_t> small(1000, 50000);
  for (int i = 0; i < 2000; ++i)
    write("book/c" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".js", small(rng));
  for (int i = 0; i < 10; ++i) write("media/big" + std::to_string(i) + ".bin", 20u << 20);
  return 0;
}


}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 4) return generate(argv[2], argv[3]);
  if (mode == "fetch" && argc == 5) return bench::fetch_list(argv[2], argv[3], argv[4]);
  std::cerr << "usage: bench_download generate WWW LIST | fetch BASE LIST OUT\n";
  return 2;
}
