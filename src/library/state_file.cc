// The state file between runs: the library read at start, with a damaged file kept
// aside and the previous copy in its place, and each save keeping the record it
// replaces as that previous copy.
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/files.h"
#include "library/damaged_file.h"
#include "library/library.h"

namespace ml {
namespace {

bool exists_at(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// The record in `file`, or why there is none readable there.
Result<Local> read_state(const std::filesystem::path& file) {
  auto bytes = read_whole_file(file);
  if (!bytes) return bytes.failure();
  auto local = parse_library(*bytes);
  if (!local) return Error{"not readable as a library state", ErrorKind::bad_document};
  return std::move(*local);
}

void say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

LibraryLoad load_library_state(const std::filesystem::path& data_dir) {
  const std::filesystem::path file = data_dir / kStateFile;
  const std::filesystem::path previous = data_dir / kStatePreviousFile;
  LibraryLoad out;
  if (exists_at(file)) {
    auto current = read_state(file);
    if (current) {
      out.local = std::move(*current);
      out.source = LibrarySource::file;
      return out;
    }
    out.damaged = current.error();
    auto kept = keep_damaged_file(file);
    if (kept) out.kept = std::move(*kept);
    else out.keep_error = kept.error();
  }
  auto copy = exists_at(previous) ? read_state(previous) : Result<Local>(Error{"none"});
  if (copy) {
    out.local = std::move(*copy);
    out.source = LibrarySource::previous;
  }
  if (out.damaged) {
    say(file.string() + ": " + *out.damaged + "; " +
        (out.kept ? "kept as " + out.kept->string()
                  : "could not be kept aside (" + out.keep_error + "), and no save will replace it") +
        "; " +
        (copy ? "the library comes from " + previous.string()
              : "no readable earlier copy, the library starts empty"));
  } else if (copy) {
    say(file.string() + ": missing; the library comes from " + previous.string());
  }
  return out;
}

Status save_library(const std::filesystem::path& data_dir, const Local& local) {
  const std::filesystem::path file = data_dir / kStateFile;
  std::string bytes;
  try {
    bytes = serialize_library(local);
  } catch (const std::exception& e) {  // only an allocation can fail here
    return Error{e.what()};
  }
  if (exists_at(file)) {
    auto current = read_whole_file(file);
    if (current && parse_library(*current)) {
      Status kept = write_file_atomic(data_dir / kStatePreviousFile,
                                      data_dir / kStatePreviousTempFile, *current, /*durable=*/true);
      if (!kept) return kept;
    } else {
      // Damaged since it was read, or by someone else: it goes aside before anything
      // takes its name, and stays where it is when it cannot.
      auto kept = keep_damaged_file(file);
      if (!kept) return Error{file.string() + " is damaged and could not be kept aside: " + kept.error(),
                              ErrorKind::storage};
      say(file.string() + ": not readable as a library state; kept as " + kept->string());
    }
  }
  return write_file_atomic(file, data_dir / kStateTempFile, bytes, /*durable=*/true);
}

LibraryRecord current_library(const LibraryContext& lib) { return std::atomic_load(&lib.local); }

Status save_and_publish(const LibraryContext& lib, Local next) {
  if (Status saved = save_library(lib.data_dir, next); !saved) return saved;
  std::atomic_store(&lib.local, std::make_shared<const Local>(std::move(next)));
  return Unit{};
}

}  // namespace ml
