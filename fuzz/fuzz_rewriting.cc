/*
 * Hands each libFuzzer input to the rewriting body and returns its result.
 */
#include "fuzz/fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  return ml::fuzz::rewriting(data, size);
}
