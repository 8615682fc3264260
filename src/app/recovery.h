#pragma once
// What a start does after it found the library's state file damaged, or brought the
// library back from its previous copy.
#include "app/app_state.h"
#include "library/library.h"

namespace ml {

// Holds the loaded record to the files on disk (chapters whose files do not verify are
// dropped and offered again; so are chapters found under "site/book" that it does not
// list, named through the cached catalogue), keeps the offer as the unfinished download
// the shelf offers to finish, saves a record that came from the previous copy, and adds
// the notice the shelf shows. Does nothing after an ordinary load. Never fails: what it
// cannot do is said on standard error.
void recover_library(AppState& app, const LibraryLoad& load);

}  // namespace ml
