#pragma once
// SHA-256 and random bytes (the platform's own implementation: hash_openssl.cc,
// hash_bcrypt.cc) and the content hash: the first 20 lower-case hex digits of a file's
// SHA-256 digest, the only file hash in the system.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ml {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex();  // 64 lower-case digits; call once

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

std::string sha256_hex(std::string_view bytes);

// `len` digest bytes as lower-case hex digits.
std::string digest_hex(const unsigned char* digest, std::size_t len);

// Fills `out` with `n` bytes from the system's cryptographic random source; false when
// it gives none, and then `out` must not be used.
bool random_bytes(unsigned char* out, std::size_t n);

constexpr size_t kContentHashLength = 20;
std::string content_hash(std::string_view bytes);

}  // namespace ml
