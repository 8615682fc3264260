// Servers that never finish, and documents of absurd size.
#include <gtest/gtest.h>

#include <fstream>

#include "catalogue/catalogue.h"
#include "download/download.h"
#include "hardening/hardening.h"

namespace ml::hardening {
namespace {

constexpr const char* kBook = "class-9__b";
const Json kWholeBook = Json{{"books", {kBook}}, {"chapters", nullptr}};

using Clock = std::chrono::steady_clock;

// A file whose server sends its headers and then stays silent, or drips a byte at a
// time for hours: a cancel ends the job promptly either way.
TEST(NeverClosingServer, cancelEndsAFileTransferThatNeverFinishes) {
  struct Case {
    const char* name;
    fixture::Reply reply;
  };
  fixture::Reply silent = fixture::text(std::string(1000, 's'));
  silent.stall_after_headers = std::chrono::hours(1);
  fixture::Reply drip = fixture::text(std::string(100000, 'd'));
  drip.drip_chunk = 1;
  drip.drip_interval = 300ms;
  for (const Case& c : {Case{"silent after the headers", silent}, Case{"an endless drip", drip}}) {
    SCOPED_TRACE(c.name);
    Sandbox s;
    Docs d;
    s.server->route("/shared/slow.bin", c.reply);
    d.shared["files"] = Json::array({Json::array({"shared/slow.bin", c.reply.body.size(), "h"})});
    d.publish(s);
    s.events->clear();
    ASSERT_TRUE(dispatch(*s.app, "start_download", Json{{"plan", kWholeBook}}).ok());
    for (int i = 0; i < 500 && s.server->hits("/shared/slow.bin") == 0; ++i) ::usleep(10000);
    ::usleep(300000);
    const auto asked = Clock::now();
    ASSERT_TRUE(dispatch(*s.app, "cancel_download", Json::object()).ok());
    auto done = s.events->wait_done(10s);
    ASSERT_TRUE(done.has_value()) << "the job did not end after a cancel";
    EXPECT_LT(Clock::now() - asked, 3s);
    EXPECT_EQ(*done, Json({{"ok", false}, {"error", kCancelledText}, {"kind", "cancelled"}}));
    EXPECT_FALSE(fs::exists(s.data / "state.json"));
    EXPECT_EQ(s.strays(), std::vector<std::string>{});
  }
}

// A catalogue of about 60 MB, close below the document limit: the command caches it
// byte for byte, and a job reads it.
TEST(HugeCatalogue, sixtyMegabytesAreCachedAndPlanned) {
  Sandbox s;
  Docs d;
  // 100 MB of filler strings beside one real book.
  std::string filler = "[";
  const std::string item = "\"" + std::string(98, 'f') + "\"";
  const size_t count = 60u * 1000 * 1000 / (item.size() + 1);
  filler.reserve(count * (item.size() + 1) + 2);
  for (size_t i = 0; i < count; ++i) {
    if (i) filler += ',';
    filler += item;
  }
  filler += ']';
  d.publish(s);
  const std::string body = "{\"filler\":" + filler + "," + d.manifest.dump().substr(1);
  filler.clear();
  filler.shrink_to_fit();
  ASSERT_GE(body.size(), 60u * 1000 * 1000);
  ASSERT_LT(body.size(), kMaxDocumentBytes);
  s.serve_json("/desktop/manifest.json", body);

  auto result = dispatch(*s.app, "manifest", Json::object());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ((*result)["online"], true);
  EXPECT_EQ((*result)["manifest"]["filler"].size(), count);
  result = Json();  // frees the parsed copy before the job makes its own
  EXPECT_TRUE(read_file(s.data / "manifest.json") == body);

  auto done = s.run_job(kWholeBook, 180s);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, Json({{"ok", true}}));
  EXPECT_EQ(s.strays(), std::vector<std::string>{});
}

// The peak resident memory of this process so far, in bytes.
std::uint64_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A server that never stops sending a document: the request ends at the document
// limit with the client's text and the limit, nothing is cached, and the process
// never holds much more than the limit.
TEST(HugeCatalogue, aDocumentThatNeverEndsStopsAtTheLimit) {
  Sandbox s;
  Docs d;
  d.publish(s);
  fixture::Reply endless = fixture::text(std::string(1 << 20, ' '));
  endless.endless = true;
  endless.content_type = "application/json";
  const std::string too_large =
      "Maximum file size exceeded (more than " + std::to_string(kMaxDocumentBytes) + " bytes)";
  const std::uint64_t before = peak_resident_bytes();

  s.server->route("/desktop/manifest.json", endless);
  auto result = dispatch(*s.app, "manifest", Json::object());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, Json({{"error", too_large}, {"manifest", nullptr}, {"online", false}, {"kind", "bad_document"}}));
  EXPECT_FALSE(fs::exists(s.data / "manifest.json"));

  d.publish(s);
  s.server->route("/desktop/shared.json", endless);
  auto done = s.run_job(kWholeBook, 120s);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(*done, Json({{"ok", false}, {"error", s.origin() + "/desktop/shared.json: " + too_large}, {"kind", "bad_document"}}));

  const std::uint64_t growth = peak_resident_bytes() - before;
  // The body's own growth copies, and a sanitizer's quarantine of freed memory, stay
  // within a few times the limit; without the limit memory grows without end.
  EXPECT_LT(growth, 8 * kMaxDocumentBytes) << "peak memory grew by " << growth << " bytes";
  EXPECT_EQ(s.strays(), std::vector<std::string>{});
}

// A catalogue that drips forever, a byte every few hundred milliseconds, never trips
// the idle limit: only a cancel can end the job, or its busy flag would stay set and
// no other job could ever start.
TEST(NeverClosingServer, cancelEndsAJobWhoseCatalogueNeverFinishes) {
  Sandbox s;
  Docs d;
  d.publish(s);
  fixture::Reply drip = fixture::text(d.manifest.dump() + std::string(100000, ' '));
  drip.drip_chunk = 1;
  drip.drip_interval = 300ms;
  s.server->route("/desktop/manifest.json", drip);
  ASSERT_TRUE(dispatch(*s.app, "start_download", Json{{"plan", kWholeBook}}).ok());
  ::usleep(1500000);
  ASSERT_TRUE(dispatch(*s.app, "cancel_download", Json::object()).ok());
  auto done = s.events->wait_done(10s);
  ASSERT_TRUE(done.has_value()) << "the job is still planning 10 s after the cancel";
  EXPECT_EQ((*done)["ok"], false);
}

// The `manifest` command's answer has to cross the command bridge as text. A
// catalogue nested 100,000 levels deep (cached, it would return at every offline
// start) must be refused or delivered, never overflow the stack on its way.
TEST(HugeCatalogue, aDeeplyNestedCatalogueIsRefusedOrDelivered) {
  Sandbox s;
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& body : {deep, "{\"deep\":" + deep + ",\"classes\":[]}"}) {
    s.serve_json("/desktop/manifest.json", body);
    EXPECT_EXIT(
        {
          auto r = dispatch(*s.app, "manifest", Json::object());
          if (!r.ok()) std::_Exit(0);  // refused as a bad manifest: a sound answer
          // What both window shells do with a command's result.
          std::string text = r->dump(-1, ' ', false, Json::error_handler_t::replace);
          std::_Exit(text.empty() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace ml::hardening
