/*
 * Pins down how external addresses become local paths, how temporary names are formed, when a file
 * on disk counts as verified and how progress is written as JSON. The path tests are tables of
 * input and expected output, while the verification tests use real files in a temporary folder.
 */
#include <gtest/gtest.h>

#include "core/hash.h"
#include "download/download_testing.h"
#include "download/fetch.h"
#include "download/progress.h"

namespace ml {
namespace {

using testing_dl::TempDir;
using testing_dl::write_file;

TEST(ExtLocalPath, placesExternalFilesUnderExt) {
  struct Case {
    const char* url;
    std::optional<std::string> path;
  };
  // The mark depends on the query text alone, so "?v=2" gives the same one after a folder and
  // after a file. An empty query still gets a mark, and a second question mark belongs to the
  // query.
  const Case cases[] = {
      {"https://cdn.example/npm/pkg/", "_ext/cdn.example/npm/pkg/index"},
      {"https://cdn.example/npm/pkg/?v=2", "_ext/cdn.example/npm/pkg/@q269fc203435a"},
      {"https://cdn.example/a.js?v=2", "_ext/cdn.example/a.js@q269fc203435a"},
      {"https://cdn.example/a.js", "_ext/cdn.example/a.js"},
      {"https://cdn.example/a.js?", "_ext/cdn.example/a.js@q" + content_hash("").substr(0, 12)},
      {"https://cdn.example/a?b?c", "_ext/cdn.example/a@q" + content_hash("b?c").substr(0, 12)},
      {"https://cdn.example/a#x", "_ext/cdn.example/a#x"},
      {"https://cdn.example", "_ext/cdn.example"},
      {"http://cdn.example/a.js", std::nullopt},
      {"HTTPS://cdn.example/a.js", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ext_local_path(c.url), c.path);
  }
}

TEST(TempPathFor, replacesTheExtensionOfTheFinalName) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b/page.html", "a/b/page.part~"},
      {"_ext/h/p/index", "_ext/h/p/index.part~"},
      {"a.dir/file", "a.dir/file.part~"},
      {"a/.hidden", "a/.hidden.part~"},
      {"a/b.tar.gz", "a/b.tar.part~"},
      {"name.", "name.part~"},
      {"x.js", "x.part~"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(temp_path_for(in), out);
  }
}

TEST(VerifyFile, acceptsOnlyTheExactBytes) {
  TempDir dir;
  write_file(dir.path / "a/f.txt", "hello");
  write_file(dir.path / "outside.txt", "hello");
  const std::string h = content_hash("hello");
  EXPECT_TRUE(verify_file(dir.path, "a/f.txt", 5, h));
  EXPECT_FALSE(verify_file(dir.path, "a/f.txt", 4, h));
  EXPECT_FALSE(verify_file(dir.path, "a/f.txt", 5, content_hash("hellO")));
  EXPECT_FALSE(verify_file(dir.path, "a/missing", 5, h));
  // Size 0 and the hash of no bytes would fit a directory that was read as an empty file.
  EXPECT_FALSE(verify_file(dir.path, "a", 0, content_hash("")));  // a directory
  // The file exists and its size and hash match, so only the confinement check can refuse it.
  EXPECT_FALSE(verify_file(dir.path / "a", "../outside.txt", 5, h));
  EXPECT_FALSE(exists_in_site(dir.path / "a", "../outside.txt"));
  EXPECT_TRUE(exists_in_site(dir.path, "a"));
}

TEST(VerifyFile, hashesLargeFilesInPieces) {
  TempDir dir;
  std::string big(3 * 1024 * 1024 + 17, 'x');
  // Varies the content through all 3,145,745 bytes, so a lost or swapped piece would change the
  // hash.
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>(i);
  write_file(dir.path / "big.bin", big);
  EXPECT_TRUE(verify_file(dir.path, "big.bin", big.size(), content_hash(big)));
}

TEST(ProgressJson, keepsTheKeyOrder) {
  Progress p{"download", 5, 10, 1, 2, "x"};
  // Comparing the dumped text checks the key order too. Without an estimate, eta_s is null and not
  // 0.
  EXPECT_EQ(progress_json(p).dump(),
            R"({"phase":"download","done":5,"total":10,"files_done":1,"files_total":2,"current":"x","bytes_per_s":0,"eta_s":null})");
  p.bytes_per_s = 2'400'000;
  p.eta_s = 180;
  EXPECT_EQ(progress_json(p).dump(),
            R"({"phase":"download","done":5,"total":10,"files_done":1,"files_total":2,"current":"x","bytes_per_s":2400000,"eta_s":180})");
}

}  // namespace
}  // namespace ml
