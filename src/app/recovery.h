#pragma once
// What a start does after it found the library's state file damaged, or brought the
// library back from its previous copy; and the folders an ordinary start tidies.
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

// After an ordinary load (a readable "state.json"): deletes the chapter folders under
// "site/book" that no book of the library lists. A removal deletes a book's folders
// only once the record without it is saved, and a commit places a job's files just
// before its save: a crash or a failed save in between leaves such folders, which
// nothing serves and nothing would delete. A library from anywhere else deletes
// nothing, as recover_library offers those folders again. Failures are ignored.
void forget_unlisted_chapters(const AppState& app, const LibraryLoad& load);

}  // namespace ml
