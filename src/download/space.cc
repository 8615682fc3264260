/*
 * Fails only when the free space is known and below the need; an exact fit passes as well.
 */
#include "download/space.h"

#include "core/files.h"
#include "core/text.h"

namespace ml {

Status check_free_space(const std::filesystem::path& dir, std::uint64_t need) {
  const auto free = free_space(dir);
  if (free && *free < need)
    return Error{"জায়গা কম: দরকার " + size_text(need) + ", আছে " + size_text(*free),
                 ErrorKind::storage};
  return Unit{};
}

}  // namespace ml
