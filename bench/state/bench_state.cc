// Loading and saving a large library state file (50 books x 20 chapters x 200 files),
// measured beside Python's JSON reader parsing the same file in the same run.
//
// usage: bench_state <work-dir> <results.md>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "library/library.h"

namespace fs = std::filesystem;
using ml::Local;

namespace {

constexpr int kBooks = 50, kChapters = 20, kFiles = 200, kRuns = 5;

std::string hex20(std::uint64_t seed) {
  static const char* d = "0123456789abcdef";
  std::string s(20, '0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : s) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    c = d[x >> 60];
  }
  return s;
}

Local make_library() {
  Local l;
  l.shared_hash = hex20(1);
  for (int i = 0; i < 300; ++i)
    l.shared_files.push_back({"shared/js/lib-" + std::to_string(i) + ".js", 4000u + i, hex20(i)});
  for (int i = 0; i < 40; ++i)
    l.ext["https://cdn.example.org/npm/pkg@1.2." + std::to_string(i) + "/dist/p.min.js"] = {
        90000u + i, hex20(i + 7)};
  std::uint64_t seed = 100;
  for (int b = 0; b < kBooks; ++b) {
    ml::LocalBook book;
    book.id = "book-" + std::to_string(b);
    book.title = "গণিত " + std::to_string(b);
    book.class_n = 1 + b % 10;
    book.class_label = "ষষ্ঠ শ্রেণি";
    if (b % 2) book.cover = "/covers/" + book.id + ".png";
    else book.color = "#3a7bd5";
    book.downloaded_at = "2024-05-01T10:00:00Z";
    for (int c = 0; c < kChapters; ++c) {
      std::string key = book.id + "-ch" + std::to_string(c);
      ml::LocalChapter ch;
      ch.n = c + 1;
      ch.title = "অধ্যায় " + std::to_string(c + 1) + ": ভগ্নাংশ";
      ch.label = "অধ্যায় " + std::to_string(c + 1);
      ch.hash = hex20(seed++);
      if (c % 3) ch.updated = "2024-04-0" + std::to_string(1 + c % 9);
      for (int f = 0; f < kFiles; ++f) {
        std::uint64_t size = 1000 + (seed * 37) % 500000;
        ch.files.push_back({"book/" + key + "/lesson/part-" + std::to_string(f) + ".html", size,
                            hex20(seed++)});
        ch.size += size;
      }
      book.chapters[key] = std::move(ch);
    }
    l.books[book.id] = std::move(book);
  }
  return l;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median_of(const std::function<void()>& run) {
  std::vector<double> t;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    run();
    t.push_back(seconds_since(t0));
  }
  std::sort(t.begin(), t.end());
  return t[kRuns / 2];
}

// Runs a program to its end; false when it could not run or failed. posix_spawn does
// not copy this process's large address space, so the peer is not charged for it.
bool run_program(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, a[0], nullptr, nullptr, a.data(), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ms(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f ms", s * 1000);
  return buf;
}

std::string fixed(double v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bench_state <work-dir> <results.md>\n";
    return 2;
  }
  const fs::path dir = argv[1];
  const fs::path state = dir / "state.json";
  const Local library = make_library();
  if (auto st = ml::save_library(dir, library); !st) {
    std::cerr << "save failed: " << st.error() << "\n";
    return 1;
  }
  if (ml::load_library(state) != library) {
    std::cerr << "the saved library does not load back equal\n";
    return 1;
  }
  const auto bytes = fs::file_size(state);

  const double load = median_of([&] {
    Local l = ml::load_library(state);
    if (l.books.size() != kBooks) std::abort();
  });
  const double save = median_of([&] {
    if (!ml::save_library(dir, library)) std::abort();
  });
  bool python_ok = true;
  const std::vector<std::string> py_parse = {
      "python3", "-c", "import json,sys; json.load(open(sys.argv[1]))", state.string()};
  const std::vector<std::string> py_bare = {"python3", "-c", "pass"};
  const double python = median_of([&] { python_ok = run_program(py_parse) && python_ok; });
  const double python_start = median_of([&] { python_ok = run_program(py_bare) && python_ok; });
  if (!python_ok) {
    std::cerr << "python3 failed\n";
    return 1;
  }
  const double python_parse = std::max(python - python_start, 1e-9);

  std::string md;
  md += "# Library state file: load and save\n\n";
  md += "A library of " + std::to_string(kBooks) + " books x " + std::to_string(kChapters) +
        " chapters x " + std::to_string(kFiles) + " files (" +
        std::to_string(kBooks * kChapters * kFiles) + " file entries), " +
        fixed(bytes / 1e6, 1) + " MB of \"state.json\". Median of " + std::to_string(kRuns) +
        " runs each, measured in one run.\n\n";
  md += "| operation | median |\n|---|---|\n";
  md += "| `load_library` (read + strict parse into the records) | " + ms(load) + " |\n";
  md += "| `save_library` (write compact JSON, tmp file, fsync, rename, fsync dir) | " + ms(save) +
        " |\n";
  md += "| `python3 -c \"import json,sys; json.load(open(sys.argv[1]))\"` (whole command) | " +
        ms(python) + " |\n";
  md += "| `python3 -c pass` (interpreter start alone) | " + ms(python_start) + " |\n\n";
  md += "- load vs. the Python command: **" + fixed(python / load, 2) + "x** faster\n";
  md += "- load vs. Python's parse alone (command minus interpreter start): **" +
        fixed(python_parse / load, 2) + "x**\n\n";
  md += "Machine: " + cpu_model() + ", " + std::to_string(std::thread::hardware_concurrency()) +
        " cores (shared with other builds while measured).\n";
  std::ofstream(argv[2], std::ios::binary) << md;
  std::cout << md;
  return 0;
}
