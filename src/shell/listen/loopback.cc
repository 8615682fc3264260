#include "shell/listen/loopback.h"

#include <string_view>

#include "core/hash.h"
#include "core/text.h"

namespace ml {

Result<std::string> make_token() {
  unsigned char bytes[32];
  if (!random_bytes(bytes, sizeof bytes)) return Error{"no random bytes for the token"};
  return digest_hex(bytes, sizeof bytes);
}

bool same_token(const std::string& given, const std::string& token) {
  if (given.size() != token.size()) return false;
  // Every byte is looked at, and the differences only gathered, so that the time taken
  // tells nothing of where the first one is.
  volatile unsigned char differ = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    differ = differ | static_cast<unsigned char>(given[i] ^ token[i]);
  return differ == 0;
}

ServerResponse router_answer(SchemeResponse response) {
  ServerResponse answer;
  answer.status = response.status;
  bool typed = false;
  for (auto& [name, value] : response.headers) {
    if (equals_nocase(name, "content-length")) continue;
    typed = typed || equals_nocase(name, "content-type");
    answer.headers.emplace_back(std::move(name), std::move(value));
  }
  if (!typed) answer.headers.emplace(answer.headers.begin(), "Content-Type", "application/octet-stream");
  if (response.file && response.file->size() > 0) {
    answer.length = response.file->size();
    answer.file = std::move(response.file);
  } else {
    answer.text = std::move(response.body);
  }
  return answer;
}

}  // namespace ml
