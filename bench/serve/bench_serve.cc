// Requests per second and throughput of serve_request for a lesson page, a library
// script and an audio file, against a plain whole-file read of the same files in the
// same run. Usage: bench_serve <work-dir> <results.md>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "serve/serve.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Subject {
  const char* name;
  std::string rel;  // under the site directory
  std::string uri;
  std::string bytes;
};

std::string lesson_page(size_t size) {
  std::string page =
      "<!doctype html><html lang=\"bn\"><head><meta charset=\"utf-8\">"
      "<script src=\"https://cdn.jsdelivr.net/npm/lib@1/dist/lib.js\"></script>"
      "<link rel=\"stylesheet\" href=\"https://fonts.googleapis.com/css2?family=Noto+Serif+Bengali\">"
      "</head><body>";
  const std::string para = "<p class=\"q\">প্রশ্ন: পৃথিবী সূর্যের চারদিকে ঘোরে। Answer the question "
                           "and press <button class=\"mlr-btn\">next</button>.</p>\n";
  while (page.size() + para.size() + 20 < size) page += para;
  page += "</body></html>";
  return page;
}

std::string library_script(size_t size) {
  std::string js = "/* lib */\n";
  const std::string line =
      "function f(a,b){return a.map(function(x){return x*b+\"https://cdn.jsdelivr.net/npm/y\";});}\n";
  while (js.size() + line.size() < size) js += line;
  return js;
}

std::string audio(size_t size) {
  std::mt19937_64 rng(7);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    uint64_t v = rng();
    std::memcpy(&bytes[i], &v, std::min<size_t>(8, size - i));
  }
  return bytes;
}

// The baseline: the whole file into memory with one sized read.
std::string plain_read(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ::fstat(fd, &st);
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// The answer's body as a shell sends it: whole text, or the open file read piece by
// piece into one reused buffer. Returns the number of bytes.
size_t send(const ml::SchemeResponse& r) {
  if (!r.file) return r.body.size();
  static std::vector<char> piece(ml::kBodyPiece);
  size_t at = 0;
  while (at < r.file->size()) {
    auto n = r.file->read_at(at, piece.data(), piece.size());
    if (!n || *n == 0) break;
    at += *n;
  }
  return at;
}

// Calls `op` repeatedly for about `seconds`, in calls per second.
template <class Op>
double rate(Op op, double seconds) {
  size_t calls = 0;
  auto start = Clock::now();
  std::chrono::duration<double> elapsed{};
  do {
    for (int i = 0; i < 8; ++i) op();
    calls += 8;
    elapsed = Clock::now() - start;
  } while (elapsed.count() < seconds);
  return calls / elapsed.count();
}

// The best rate of each side over rounds that alternate between them, so that load
// from other processes on the machine falls on both alike.
template <class A, class B>
std::pair<double, double> best_rates(A a, B b) {
  double best_a = 0, best_b = 0;
  for (int round = 0; round < 5; ++round) {
    best_a = std::max(best_a, rate(a, 0.3));
    best_b = std::max(best_b, rate(b, 0.3));
  }
  return {best_a, best_b};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_serve <work-dir> <results.md>\n");
    return 2;
  }
  const fs::path work = argv[1];
  ml::RouterContext app{work / "site", "http://pages.test"};

  std::vector<Subject> subjects = {
      {"lesson page (50 KB HTML)", "book/k/lesson/intro.html", "mirolanta://localhost/book/k/lesson/intro",
       lesson_page(50 * 1024)},
      {"library script (300 KB JS)", "_ext/cdn.jsdelivr.net/npm/lib@1/dist/lib.js",
       "mirolanta://localhost/npm/lib@1/dist/lib.js", library_script(300 * 1024)},
      {"audio (2 MB MP3)", "book/k/audio/a.mp3", "mirolanta://localhost/book/k/audio/a.mp3",
       audio(2 * 1024 * 1024)},
  };
  for (const Subject& s : subjects) {
    fs::create_directories((app.site_dir / s.rel).parent_path());
    std::ofstream(app.site_dir / s.rel, std::ios::binary) << s.bytes;
  }

  std::string md =
      "# Local content server\n\n"
      "`serve_request` (lookup, whole-file read, UTF-8 check and URL rewriting for text, home link\n"
      "for the lesson page; other files opened and read in 256 KB pieces into one buffer) against a plain read of the same file (open, fstat, one sized read)\n"
      "in the same run, one thread, warm page cache. Best of five alternating rounds of 0.3 s each.\n\n"
      "| file | serve_request req/s | MB/s | plain read req/s | MB/s | time ratio serve/read |\n"
      "|---|---:|---:|---:|---:|---:|\n";
  for (const Subject& s : subjects) {
    const ml::SchemeRequest req{"GET", s.uri, {}, ""};
    size_t served_size = send(ml::serve_request(app, req));
    if (ml::serve_request(app, req).status != 200) {
      std::fprintf(stderr, "%s: not served\n", s.name);
      return 1;
    }
    const fs::path full = app.site_dir / s.rel;
    auto [serve_rate, read_rate] = best_rates([&] { (void)send(ml::serve_request(app, req)); },
                                              [&] { (void)plain_read(full).size(); });
    const double mb = 1024.0 * 1024.0;
    char row[512];
    std::snprintf(row, sizeof row, "| %s | %.0f | %.0f | %.0f | %.0f | %.2f |\n", s.name, serve_rate,
                  serve_rate * served_size / mb, read_rate, read_rate * s.bytes.size() / mb,
                  read_rate / serve_rate);
    md += row;
    std::fputs(row, stdout);
  }
  std::ofstream(argv[2], std::ios::binary) << md;
  return 0;
}
