#pragma once
// The folder of parts: where a job's files are written until they are verified, each
// under a name made from its path, hash and size, with the validator of the answer its
// bytes came with beside it. What a fetch that did not end well leaves there is taken up
// by the next fetch of the same file, which asks only for the rest (or nothing, for a
// whole one that verifies). Everything in the folder is reached through the folder
// held, made new, never through a link or a named pipe; nothing of a file's outside path
// reaches the file system.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/files.h"
#include "core/result.h"
#include "core/transfers.h"
#include "download/fetch.h"

namespace ml {

inline constexpr const char* kPartsFolder = "partial";

// The size from which a file counts as large: its validator is written as soon as its
// answer comes, so that it survives a kill, and its pieces are hashed on a thread of
// their own. A smaller file's validator is written only when its part is left behind.
inline constexpr std::uint64_t kLargeFileBytes = 1 << 20;

// The most bytes a validator may have; a longer one is none, and is never read whole.
inline constexpr std::size_t kMaxValidatorBytes = 1023;

// The folder the parts of a job's files are kept in.
std::filesystem::path parts_dir(const std::filesystem::path& data_dir);

// The name a file's part is kept under: 32 hex digits of the SHA-256 of its path, hash
// and size, then ".part" (its validator: ".tag").
std::string part_name(const FileTask& task);

// The folder of parts at `dir`, opened from its parent without following a link; made,
// with its parent, when missing and `create`, else nullopt. A link or a file in its
// place is none of the application's: it is removed (a link itself, never what it leads
// to) and, with `create`, a folder made there. Errors: the file layer's.
Result<std::optional<Folder>> open_parts_folder(const std::filesystem::path& dir, bool create);

// The bytes of `task` that a kept part in `parts` holds and that its fetch will take up
// rather than fetch again: the whole part of a hashed file (then checked against its
// hash), or the beginning of a hashed file from a server that a fetch continues. 0 for
// none, for an outside file's, and for one larger than the file.
std::uint64_t kept_part_bytes(const FileTask& task, const Folder& parts);

// Removes every kept part and validator of the data directory, and their folder.
void forget_parts(const std::filesystem::path& data_dir) noexcept;

// One file's entries in the folder of parts: its part and its validator.
struct FilePart {
  const Folder* folder = nullptr;
  std::string part, tag;  // their names in `folder`
  // A validator may stand beside the part: one was written, or a part was found that
  // may have one. A validator that was never there is never removed.
  bool tag_may_exist = false;
};
FilePart file_part(const Folder& folder, const FileTask& task);

// A kept part, taken up: reopened after its last byte.
struct TakenPart {
  TempFile file;
  std::uint64_t held = 0;  // its bytes
  std::string validator;   // of the answer they came with; "" for none that can be sent
};

// Takes up what an earlier fetch of `task` kept, when kept_part_bytes would and it is a
// regular file of at most `limit` bytes: each of its bytes given to `take`, in order,
// and the part reopened after them. Else nullopt, and whatever stood at the part's name
// is removed, with its validator (the bytes given to `take` then count for nothing).
std::optional<TakenPart> take_up_part(FilePart& p, const FileTask& task, std::uint64_t limit,
                                      const std::function<void(std::string_view)>& take);

// The part, created new and empty (whatever had its name is removed first).
Result<TempFile> create_part(const FilePart& p);

// Writes `validator` beside the part ("" when the answer had none), so that a later
// fetch asks for the rest with If-Range. A failure to write it only costs that.
void write_validator(FilePart& p, std::string_view validator);

// Removes the validator, if there may be one: the part it was for is whole.
void forget_validator(FilePart& p);

// Removes the part and its validator, if there may be one: the file starts over. The
// validator goes first, so that a kill in between leaves a part without one, which a
// small file does not take up.
void forget_part(FilePart& p);

// What an If-Range can name of an answer: a strong ETag, else the modification time. A
// weak ETag never matches a range, and a value that could not go into a header is none.
std::string validator_of(const ResponseHead& head);

}  // namespace ml
