// Loading and saving a large library state file (50 books x 20 chapters x 200 files),
// measured beside Python's JSON reader parsing the same file in the same run.
//
// usage: bench_state <work-dir> <results.md>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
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

// The product of the first three is 50 x 20 x 200 = 200,000 file entries. `kRuns` is odd, so the
// sorted times have one middle element, index 5 / 2 = 2.
constexpr int kBooks = 50, kChapters = 20, kFiles = 200, kRuns = 5;

// Stands in for a content hash: the same seed gives the same 20 digits, so each run of the program
// builds an equal library. The multiplications wrap modulo 2^64, and the top four bits of each
// step pick a digit, so the index stays in 0 to 15. The + 1 matters for seed 0, where x would
// otherwise stay 0 and give only zeros.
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
  // Runs on across books and chapters, moving by one for each chapter hash and each file hash, so
  // neighbouring records do not repeat a hash.
  std::uint64_t seed = 100;
  for (int b = 0; b < kBooks; ++b) {
    ml::LocalBook book;
    book.id = "book-" + std::to_string(b);
    book.title = "গণিত " + std::to_string(b);
    book.class_n = 1 + b % 10;
    book.class_label = "ষষ্ঠ শ্রেণি";
    // Odd books get a cover and even ones a colour, so the state file holds both shapes of record.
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
      // Chapters 0, 3, 6 and so on keep `updated` unset. The day stays within 1 to 9, so the
      // leading zero is right: c = 13 gives 1 + 4, "2024-04-05".
      if (c % 3) ch.updated = "2024-04-0" + std::to_string(1 + c % 9);
      for (int f = 0; f < kFiles; ++f) {
        // Sizes fall between 1,000 and 500,999. The very first file has seed 101, so 101 * 37 =
        // 3737 and its size is 4737.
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

// Wall time and processor time (user + system) of one run.
struct Times {
  double wall = 0, cpu = 0;
};

// Counts the calling thread alone; time spent in a child process does not appear here.
double thread_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Medians of kRuns runs; `run` may report its own processor time (a child's).
Times median_of(const std::function<double()>& run) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = thread_cpu();
    const double child = run();
    wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    // A negative answer from `run` means it has no figure of its own, so the thread's time is
    // taken instead.
    cpu.push_back(child >= 0 ? child : thread_cpu() - c0);
  }
  // The two lists are sorted apart, so the median wall time and the median processor time may come
  // from different runs.
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[kRuns / 2], cpu[kRuns / 2]};
}

// Runs a program to its end and answers its processor time, or -1 when it could not
// run or failed. posix_spawn does not copy this process's large address space, so the
// peer is not charged for it.
double run_program(const std::vector<std::string>& argv) {
  // The pointers refer to the strings in `argv`, which outlive the call, and the list must end
  // with a null pointer.
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, a[0], nullptr, nullptr, a.data(), environ) != 0) return -1;
  int status = 0;
  // `wait4` fills this for the one child it reaps, so earlier runs do not add to the figure.
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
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
  // Checked before any timing, so the figures describe a load that restores the whole library.
  if (ml::load_library(state) != library) {
    std::cerr << "the saved library does not load back equal\n";
    return 1;
  }
  const auto bytes = fs::file_size(state);

  const Times load = median_of([&] {
    Local l = ml::load_library(state);
    if (l.books.size() != kBooks) std::abort();
    return -1.0;
  });
  // Waiting for the disk shows in the wall time but hardly in the processor time, so the two can
  // lie far apart.
  const Times save = median_of([&] {
    if (!ml::save_library(dir, library)) std::abort();
    return -1.0;
  });
  bool python_ok = true;
  // Builds a callable for `median_of` that owns its copy of the arguments. A failure is remembered
  // in `python_ok` and answered as 0, since a negative value would make `median_of` use this
  // thread's time.
  auto python_run = [&](const std::vector<std::string>& argv) {
    return [&python_ok, argv] {
      const double cpu = run_program(argv);
      if (cpu < 0) python_ok = false;
      return std::max(cpu, 0.0);
    };
  };
  const Times python = median_of(python_run(
      {"python3", "-c", "import json,sys; json.load(open(sys.argv[1]))", state.string()}));
  // The cost of starting the interpreter, subtracted below to leave the parse.
  const Times python_start = median_of(python_run({"python3", "-c", "pass"}));
  if (!python_ok) {
    std::cerr << "python3 failed\n";
    return 1;
  }

  auto row = [](const std::string& what, Times t) {
    return "| " + what + " | " + ms(t.wall) + " | " + ms(t.cpu) + " |\n";
  };
  // The floor of 1e-9 keeps a zero time from dividing by zero. A peer at 0.9 s against 0.3 s gives
  // "3.00x".
  auto ratio = [](double peer, double ours) { return fixed(peer / std::max(ours, 1e-9), 2) + "x"; };
  std::string md;
  md += "# Library state file: load and save\n\n";
  md += "A library of " + std::to_string(kBooks) + " books x " + std::to_string(kChapters) +
        " chapters x " + std::to_string(kFiles) + " files (" +
        std::to_string(kBooks * kChapters * kFiles) + " file entries), " +
        fixed(bytes / 1e6, 1) + " MB of \"state.json\". Median of " + std::to_string(kRuns) +
        " runs each, all measured in one run of `bench/state/run.sh`.\n\n";
  md += "| operation | wall time | processor time |\n|---|---|---|\n";
  md += row("`load_library` (read + strict parse into the records)", load);
  md += row("`save_library` (compact JSON, tmp file, fsync, rename, fsync dir)", save);
  md += row("`python3 -c \"import json,sys; json.load(open(sys.argv[1]))\"`", python);
  md += row("`python3 -c pass` (interpreter start alone)", python_start);
  md += "\n| load against | wall time | processor time |\n|---|---|---|\n";
  md += "| the whole Python command | " + ratio(python.wall, load.wall) + " | " +
        ratio(python.cpu, load.cpu) + " |\n";
  // A difference of two medians: a command of 500 ms with a start of 20 ms against a load of 240
  // ms gives 480 / 240, "2.00x".
  md += "| Python's parse alone (command minus interpreter start) | " +
        ratio(python.wall - python_start.wall, load.wall) + " | " +
        ratio(python.cpu - python_start.cpu, load.cpu) + " |\n\n";
  md += "Ratios above 1 mean `load_library` is faster. Machine: " + cpu_model() + ", " +
        std::to_string(std::thread::hardware_concurrency()) +
        " cores, shared with other builds while measured (processor time is the steadier "
        "figure).\n";
  std::ofstream(argv[2], std::ios::binary) << md;
  std::cout << md;
  return 0;
}
