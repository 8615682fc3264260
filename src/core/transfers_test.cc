// The transfer set's own promises that need no server, so that they hold on every
// platform's engine alike: files read under a root and nowhere else, the limit on a
// body, a callback that stops its transfer, and a wake that ends a wait at once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/http.h"
#include "core/transfers.h"
#include "fixture/temp_dir.h"

using namespace ml;
using namespace std::chrono_literals;

namespace {

// "file:///tmp/a/" on POSIX, "file:///C:/Users/a/" on Windows.
std::string file_url(const std::filesystem::path& dir) {
  std::string path = dir.generic_string();
  // A POSIX path brings the third slash itself; one that starts with a drive letter needs it
  // added.
  std::string url = path.starts_with("/") ? "file://" : "file:///";
  for (char c : path) url += c == ' ' ? std::string("%20") : std::string(1, c);
  return url + "/";
}

// What the callbacks collected. The optionals stay empty when on_response never ran, which sets
// that case apart from an empty file.
struct Heard {
  std::optional<long> status;
  std::optional<std::uint64_t> length;
  std::string body;
};

// Runs one transfer to its end.
TransferOutcome run(const HttpClient& client, const TransferRequest& request, Heard& heard,
                    bool keep_reading = true) {
  // The set lives only inside this call, so the handler may capture `heard` and `keep_reading` by
  // reference.
  auto set = TransferSet::create(client);
  EXPECT_TRUE(set.ok());
  TransferHandler handler;
  handler.on_response = [&](const ResponseHead& head) {
    heard.status = head.status;
    heard.length = head.length;
    return true;
  };
  handler.on_body = [&](std::string_view piece) {
    // Appended before the answer is given, so a transfer stopped here still leaves its first piece
    // in `heard`.
    heard.body.append(piece);
    return keep_reading;
  };
  auto id = (*set)->start(request, handler);
  EXPECT_TRUE(id.ok());
  // An engine that never finishes the transfer becomes a failed test after about ten seconds
  // instead of a hang. An empty result from wait() only means that nothing has finished yet, so
  // the loop asks again.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    auto done = (*set)->wait(100ms);
    EXPECT_TRUE(done.ok());
    if (done.ok() && !done->empty()) {
      EXPECT_EQ(done->front().id, *id);
      return done->front();
    }
  }
  ADD_FAILURE() << "the transfer did not end";
  return {};
}

}  // namespace

TEST(TransferSet, readsFilesUnderTheirRootAndNowhereElse) {
  fixture::TempDir dir;
  std::filesystem::create_directories(dir.path / "root" / "sub");
  fixture::write_file(dir.path / "root" / "sub" / "page one.html", "<p>one</p>");
  // Really exists beside the root, so the cases that climb out of it cannot fail merely because
  // their target is missing.
  fixture::write_file(dir.path / "outside.txt", "secret");
  const std::string root = file_url(dir.path / "root");
  auto client = *HttpClient::create();

  struct Case {
    const char* name;
    std::string url;
    std::string file_root;
    long status;       // 0: the transfer fails
    std::string body;  // of a success
  } cases[] = {
      {"a file under the root", root + "sub/page%20one.html", root, 200, "<p>one</p>"},
      {"a missing file", root + "sub/absent.html", root, 404, ""},
      {"a folder", root + "sub", root, 404, ""},
      {"a way out of the root", root + "../outside.txt", root, 0, ""},
      {"an escaped way out", root + "%2e%2e/outside.txt", root, 0, ""},
      {"a file without a root", root + "sub/page%20one.html", "", 0, ""},
  };
  // Two kinds of refusal are told apart: a missing file or a folder is a completed exchange with
  // status 404 and no error, while leaving the root, or having none, ends with an error of kind
  // network.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferRequest request{c.url};
    request.options.file_root = c.file_root;
    Heard heard;
    const TransferOutcome o = run(*client, request, heard);
    EXPECT_FALSE(o.stopped);
    if (c.status == 0) {
      ASSERT_TRUE(o.error.has_value());
      EXPECT_EQ(o.error->kind, ErrorKind::network);
      EXPECT_EQ(heard.body, "");
      continue;
    }
    // The text after << is evaluated only when the check fails, that is, when there is an error to
    // read.
    EXPECT_FALSE(o.error.has_value()) << o.error->text;
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(heard.body, c.body);
    // Checked for successes only, since on_response does not run for a 404.
    if (c.status == 200) {
      EXPECT_EQ(heard.status, 200);
      EXPECT_EQ(heard.length, c.body.size());
    }
  }
}

TEST(TransferSet, aFileBeyondTheLimitOrStoppedByItsOwnerEndsWithoutItsRest) {
  fixture::TempDir dir;
  // 307,200 bytes: far above the limit of 4096 below, and meant to exceed a single piece, which
  // the last check of this test depends on.
  const std::string big(300 * 1024, 'b');
  fixture::write_file(dir.path / "big.bin", big);
  const std::string root = file_url(dir.path);
  auto client = *HttpClient::create();

  TransferRequest limited{root + "big.bin"};
  limited.options.file_root = root;
  limited.options.max_body = 4096;
  Heard heard;
  TransferOutcome o = run(*client, limited, heard);
  ASSERT_TRUE(o.error.has_value());
  EXPECT_EQ(o.error->kind, ErrorKind::bad_document);
  EXPECT_EQ(o.error->text, oversized_body_text(4096));
  // Not even the first 4096 bytes are delivered: the file's size is already over the limit before
  // any piece is handed on.
  EXPECT_EQ(heard.body, "");

  TransferRequest whole{root + "big.bin"};
  whole.options.file_root = root;
  Heard first_piece;
  o = run(*client, whole, first_piece, /*keep_reading=*/false);
  EXPECT_TRUE(o.stopped);
  EXPECT_FALSE(o.error.has_value());
  // Together these two show that the transfer had begun to deliver the body and that returning
  // false kept the rest from arriving.
  EXPECT_GT(first_piece.body.size(), 0u);
  EXPECT_LT(first_piece.body.size(), big.size());
}

TEST(TransferSet, wakeEndsAWaitAtOnceFromAnotherThread) {
  auto client = *HttpClient::create();
  // No transfer is started in this set, so only the wake or the ten-second timeout can end the
  // wait.
  auto set = TransferSet::create(*client).value();
  const auto start = std::chrono::steady_clock::now();
  std::thread waker([&] {
    // Gives the main thread time to enter wait(). Should the wake come first all the same, the
    // next wait() returns at once, so the test does not hang on the order.
    std::this_thread::sleep_for(100ms);
    set->wake();
  });
  auto done = set->wait(10s);
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable would terminate the whole program. It also keeps the set alive until
  // wake() has returned.
  waker.join();
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_TRUE(done->empty());
  // Two seconds leaves a slow machine ample room over the 100 ms sleep, yet stays well below the
  // ten-second timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}
