#pragma once
// What the shared part of the file layer asks of the system's own part (files_posix.cc,
// files_windows.cc). Only the file layer includes this.
#include <cstdint>

namespace ml {

// Closes a handle the file layer opened; kNoHandle is nothing to close.
void close_handle(std::intptr_t handle) noexcept;

// Flushes the entries of an open folder (renames, creations) to stable storage. Best
// effort: where the system keeps them safe by itself this does nothing.
void sync_folder(std::intptr_t folder) noexcept;

}  // namespace ml
