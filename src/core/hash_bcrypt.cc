// SHA-256 and random bytes on Windows's own cryptography (BCrypt, CNG): no library to
// ship, and the system's accelerated implementation and preferred generator.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "core/hash.h"

namespace ml {

namespace {

// The algorithm provider is opened once and shared: opening one is costly, and a
// provider handle may be used by many hash objects on many threads at once.
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
      h = nullptr;
    return h;
  }();
  return provider;
}

}  // namespace

struct Sha256::Ctx {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  BCRYPT_ALG_HANDLE provider = sha256_provider();
  // With a null object buffer the system allocates and frees the hash object itself.
  if (!provider || !BCRYPT_SUCCESS(BCryptCreateHash(provider, &ctx_->hash, nullptr, 0, nullptr, 0, 0)))
    throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() {
  if (ctx_->hash) BCryptDestroyHash(ctx_->hash);
}

void Sha256::update(std::string_view bytes) {
  // BCryptHashData takes at most ULONG bytes at a time.
  while (!bytes.empty()) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), ULONG_MAX));
    BCryptHashData(ctx_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), n, 0);
    bytes.remove_prefix(n);
  }
}

std::string Sha256::hex() {
  unsigned char digest[32];
  BCryptFinishHash(ctx_->hash, digest, sizeof digest, 0);
  return digest_hex(digest, sizeof digest);
}

bool random_bytes(unsigned char* out, std::size_t n) {
  while (n > 0) {
    const ULONG part = static_cast<ULONG>(std::min<std::size_t>(n, ULONG_MAX));
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      return false;
    out += part;
    n -= part;
  }
  return true;
}

}  // namespace ml
