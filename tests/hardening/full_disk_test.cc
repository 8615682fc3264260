// A disk that fills up: a job and a removal fail with the operating system's own text,
// "state.json" and every recorded file stay as they were, and once there is room
// again the next job completes.
//
// "No room" is a file size limit (RLIMIT_FSIZE) in a child process, with SIGXFSZ
// ignored so that write() fails with EFBIG ("File too large") instead of killing it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "download/download.h"
#include "hardening/hardening.h"

namespace ml::hardening {
namespace {

constexpr const char* kBook = "class-9__b";
const Json kWholeBook = Json{{"books", {kBook}}, {"chapters", nullptr}};
constexpr rlim_t kRoom = 64 * 1024;

// Runs `body` in a child process whose files cannot grow past `kRoom` bytes; the text
// it returns comes back through a pipe. Error: how the child died.
Result<std::string> in_full_disk(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return Error{"pipe"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {kRoom, kRoom};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    std::string out = body();
    (void)!::write(fds[1], out.data(), out.size());
    ::close(fds[1]);
    std::_Exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Error{"child ended with status " + std::to_string(status)};
  return out;
}

// An installed library: one book "old" with a chapter file, a shared file, saved.
void install_old_book(Sandbox& s, size_t chapter_files) {
  Local lib;
  lib.shared_files.push_back(FileEntry{"shared/keep.css", 4, content_hash("keep")});
  write_file(s.site / "shared/keep.css", "keep");
  LocalBook b;
  b.id = "old";
  b.title = "পুরনো";
  b.downloaded_at = "2024";
  LocalChapter c;
  c.hash = "o1";
  for (size_t i = 0; i < chapter_files; ++i)
    c.files.push_back(FileEntry{"book/o1/page" + std::to_string(i) + ".html", 3, content_hash("old")});
  write_file(s.site / "book/o1/page0.html", "old");
  b.chapters["o1"] = c;
  lib.books["old"] = b;
  ASSERT_TRUE(save_library(s.data, lib).ok());
  s.app->library = std::make_shared<const Local>(lib);
}

struct Before {
  std::string state;
  std::string page;
  std::string shared;
};

Before remember(const Sandbox& s) {
  return {read_file(s.data / "state.json"), read_file(s.site / "book/o1/page0.html"), read_file(s.site / "shared/keep.css")};
}

void expect_unchanged(const Sandbox& s, const Before& b) {
  EXPECT_TRUE(read_file(s.data / "state.json") == b.state) << "state.json changed";
  EXPECT_EQ(read_file(s.site / "book/o1/page0.html"), b.page);
  EXPECT_EQ(read_file(s.site / "shared/keep.css"), b.shared);
  EXPECT_TRUE(parse_library(read_file(s.data / "state.json")).has_value());
}

// Runs the whole book's job while the disk is full: it must fail with the system's text
// and leave the library and the site as they were (and `absent` not made); with room
// again, the same job ends well.
void expect_full_disk_job_fails_then_completes(Sandbox& s, const fs::path& absent = {}) {
  const Before before = remember(s);
  auto out = in_full_disk([&] {
    auto st = run_download(*s.app, Plan{{kBook}, std::nullopt});
    return st.ok() ? std::string("ok") : st.error();
  });
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, "File too large");
  expect_unchanged(s, before);
  if (!absent.empty()) {
    EXPECT_FALSE(fs::exists(absent)) << absent;
  }

  auto done = s.run_job(kWholeBook);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, Json({{"ok", true}}));
}

TEST(FullDisk, aJobWhoseFileDoesNotFitFailsWithTheOsText) {
  Sandbox s;
  install_old_book(s, 1);
  Docs d;
  d.book["chapters"]["k1"] = Json::array({s.serve_file("book/k1/big.bin", std::string(kRoom * 4, 'b'))});
  d.publish(s);
  ASSERT_NO_FATAL_FAILURE(expect_full_disk_job_fails_then_completes(s, s.site / "book/k1/big.bin"));
  // Room again: the same job has completed and recorded both books.
  auto saved = parse_library(read_file(s.data / "state.json"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->books.size(), 2u);
  EXPECT_EQ(read_file(s.site / "book/k1/big.bin").size(), kRoom * 4);
  EXPECT_EQ(s.strays(), std::vector<std::string>{});
}

TEST(FullDisk, aJobWhoseStateDoesNotFitFailsAndKeepsTheOldFile) {
  Sandbox s;
  install_old_book(s, 1500);  // a state file of about 100 KB
  ASSERT_GT(fs::file_size(s.data / "state.json"), kRoom);
  Docs d;
  d.book["chapters"]["k1"] = Json::array({s.serve_file("book/k1/a.html", "small")});
  d.publish(s);
  ASSERT_NO_FATAL_FAILURE(expect_full_disk_job_fails_then_completes(s));
  EXPECT_TRUE(parse_library(read_file(s.data / "state.json"))->books.count(kBook));
}

TEST(FullDisk, aRemovalWhoseSaveDoesNotFitFailsAndKeepsTheOldFile) {
  Sandbox s;
  install_old_book(s, 1500);
  LocalBook small;
  small.id = "small";
  Local with_small = *s.app->library;
  with_small.books["small"] = small;
  ASSERT_TRUE(save_library(s.data, with_small).ok());
  s.app->library = std::make_shared<const Local>(with_small);
  const Before before = remember(s);

  auto out = in_full_disk([&] {
    auto r = dispatch(*s.app, "remove_book", Json{{"id", "small"}});
    return r.ok() ? std::string("ok") : r.error();
  });
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, "File too large");
  expect_unchanged(s, before);

  auto r = dispatch(*s.app, "remove_book", Json{{"id", "small"}});
  ASSERT_TRUE(r.ok()) << r.error();
  auto saved = parse_library(read_file(s.data / "state.json"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_FALSE(saved->books.count("small"));
  EXPECT_TRUE(saved->books.count("old"));
}

}  // namespace
}  // namespace ml::hardening
