/*
 * Works out the server's origin and the website's host name, both starting from the built-in
 * default; only the origin can be replaced from the environment.
 */
#include "core/origin.h"

#include <cstdlib>

#include "core/text.h"

namespace ml {

std::string website_domain() {
  std::string origin = kDefaultServerOrigin;
  auto start = origin.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  // Searching from start passes over the scheme's own colon and slashes.
  auto end = origin.find_first_of("/:", start);
  return origin.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string server_origin() {
  std::string origin = kDefaultServerOrigin;
  if (const char* env = std::getenv(kServerEnv); env && is_valid_utf8(env)) origin = env;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

}  // namespace ml
