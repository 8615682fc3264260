// The fuzz corpus, and every input a fuzzer ever broke something with, replayed as
// ordinary tests: fuzz/corpus/<target>/* through the target's own checks.
#include <gtest/gtest.h>

#include "fuzz/fuzz_bodies.h"
#include "hardening/hardening.h"

namespace ml::hardening {
namespace {

using Body = int (*)(const std::uint8_t*, size_t);

TEST(FuzzCorpus, everyInputKeepsEveryProperty) {
  const std::vector<std::pair<std::string, Body>> targets = {
      {"state_file", fuzz::state_file}, {"router", fuzz::router},
      {"ext_path", fuzz::ext_path},     {"documents", fuzz::documents},
      {"rewriting", fuzz::rewriting}};
  fuzz::fuzz_failure() = [](const std::string& why) { ADD_FAILURE() << why; };
  for (const auto& [name, body] : targets) {
    const fs::path dir = fs::path(ML_FUZZ_CORPUS) / name;
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    int inputs = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      SCOPED_TRACE(name + "/" + entry.path().filename().string());
      const std::string bytes = read_file(entry.path());
      body(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      ++inputs;
    }
    EXPECT_GT(inputs, 0) << name;
  }
}

}  // namespace
}  // namespace ml::hardening
