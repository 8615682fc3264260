// SHA-256 on OpenSSL's EVP interface, hardware-accelerated where the CPU offers it, and
// random bytes from OpenSSL's generator, seeded by the kernel.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "core/hash.h"

namespace ml {

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_->md); }

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, digest, &len);
  return digest_hex(digest, len);
}

bool random_bytes(unsigned char* out, std::size_t n) {
  while (n > 0) {
    const int part = static_cast<int>(std::min<std::size_t>(n, 1 << 20));
    if (RAND_bytes(out, part) != 1) return false;
    out += part;
    n -= static_cast<std::size_t>(part);
  }
  return true;
}

}  // namespace ml
