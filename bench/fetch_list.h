#pragma once
// The engine's side of the download benches: fetches every file of a list
// ("<path> <size> <hash>" per line) from `base` into `out` with the application's
// own fetch_files, and prints "<seconds> <files> <bytes>". Exit status 1 on a failure.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "core/http.h"
#include "download/fetch.h"

namespace bench {

inline int fetch_list(const std::string& base, const std::string& list_path, const std::string& out) {
  std::vector<ml::FileTask> tasks;
  std::ifstream list(list_path);
  std::string path, hash;
  std::uint64_t size = 0, total = 0;
  while (list >> path >> size >> hash) {
    tasks.push_back(ml::FileTask{base + "/" + path, path, "", hash, size, false});
    total += size;
  }
  auto client = ml::HttpClient::create();
  if (!client) {
    std::cerr << client.error() << '\n';
    return 1;
  }
  ml::FetchCounters counters;
  const auto start = std::chrono::steady_clock::now();
  auto st = ml::fetch_files(tasks, out, **client, {}, counters, [](const ml::FileTask&) {});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!st) {
    std::cerr << st.error() << '\n';
    return 1;
  }
  std::printf("%.3f %zu %llu\n", seconds, tasks.size(), static_cast<unsigned long long>(total));
  return 0;
}

}  // namespace bench
