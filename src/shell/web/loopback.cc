/*
 * Makes and checks the token that guards a listener, and turns the router's answers into httplib
 * ones. A caller runs take_headers first and hands the content type it returns to send_file, which
 * only registers callbacks; httplib pulls the body through them afterwards. Stopping relies on a
 * flag the listening thread sets.
 */
#include "shell/web/loopback.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <chrono>
#include <new>
#include <thread>

namespace ml {

Result<std::string> make_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error{"no random bytes for the token"};
  static const char* hex = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // High half first: 0x3f becomes "3f", so 32 bytes give 64 digits.
    token += hex[b >> 4];
    token += hex[b & 15];
  }
  return token;
}

bool same_token(const std::string& given, const std::string& token) {
  // The sizes must match first, since the comparison reads token.size() bytes from both.
  return given.size() == token.size() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

void send_file(httplib::Response& res, std::shared_ptr<const FileReader> file,
               const std::string& content_type) {
  struct Sending {
    std::shared_ptr<const FileReader> file;
    std::unique_ptr<char[]> piece;
  };
  // Shared because both callbacks use one state and std::function needs copyable captures, which
  // the unique_ptr alone would prevent.
  auto sending = std::make_shared<Sending>(Sending{std::move(file), nullptr});
  const auto size = static_cast<std::size_t>(sending->file->size());
  res.set_content_provider(
      size, content_type,
      [sending](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (!sending->piece) sending->piece.reset(new (std::nothrow) char[kBodyPiece]);
        if (!sending->piece) return false;
        auto n = sending->file->read_at(offset, sending->piece.get(), std::min(length, kBodyPiece));
        // Zero bytes counts as failure: the offset would not advance, and the same read would be
        // asked for again.
        if (!n || *n == 0) return false;
        return sink.write(sending->piece.get(), *n);
      },
      // Frees the piece and closes the file as soon as the answer has gone, whatever the
      // connection does next.
      [sending](bool) {
        sending->piece.reset();
        sending->file.reset();
      });
}

namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

std::string take_headers(httplib::Response& res, const SchemeResponse& response) {
  std::string content_type = "application/octet-stream";
  for (const auto& [name, value] : response.headers) {
    if (same_name(name, "Content-Type")) {
      content_type = value;
    } else if (!same_name(name, "Content-Length")) {
      res.set_header(name, value);
    }
  }
  return content_type;
}

// `ended` must be set once listening returns, even on failure, or this loop never finishes.
void stop_listener(httplib::Server& server, const std::atomic<bool>& ended) {
  while (!server.is_running() && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server.stop();
}

}  // namespace ml
