#pragma once
// The two halves of an export, the copy of the files and the documents that list
// them, and the walk through the destination that both write by.
#include <stop_token>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/result.h"
#include "library/library.h"

namespace ml {

// The destination of an export and the folders of the last walk through it: `dest`
// and the one below it for each of `names`, each held open.
struct ExportFolder {
  std::filesystem::path dest;
  std::vector<Folder> levels;
  std::vector<std::string> names;
};

// Makes `top` (the destination, opened) where every walk starts.
void start_walk(ExportFolder& folder, Folder top);

// The folder that holds `rel` (a file's path below `dest`), walked from `dest` one
// level at a time, each opened from the one above it and refused (bad_path) when it is
// a link: a link planted in the folder (a drive handed from computer to computer) could
// otherwise lead a write outside it. The levels the previous walk shares with this one
// are kept open, so each is the very folder checked when it was entered. A link at the
// file's own name or at `temp` is refused too. With `create`, missing folders are made;
// without, a missing one ends the walk with nullptr: nothing below it exists.
Result<const Folder*> walk_to(ExportFolder& folder, const std::string& rel,
                              const std::string& temp, bool create);

// Writes `doc` at `rel` below the destination through "<name>.tmp" and a rename, by a
// walk that creates what is missing; with `durable`, flushed to stable storage.
Status write_document(ExportFolder& folder, const std::string& rel, const Json& doc,
                      bool durable);

// Writes the documents of an export whose files are all copied: each book's list, the
// shared list and, last, the catalogue, once every file has reached the disk. `lib`
// holds only the exported books; `copied` is what was written for each site path;
// each book's record in the catalogue kept in `data_dir` (its slug and whatever else
// the server wrote) is carried over. A cancel before the catalogue leaves it unwritten.
Status write_export_documents(ExportFolder& folder, const Local& lib,
                              const std::map<std::string, FileEntry>& copied,
                              const std::filesystem::path& data_dir,
                              std::stop_token stop);

}  // namespace ml
