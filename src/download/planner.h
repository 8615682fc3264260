#pragma once
// Planning a job against what is installed, and recording its result.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "catalogue/documents.h"
#include "catalogue/manifest.h"
#include "core/json.h"
#include "core/result.h"
#include "download/download.h"
#include "download/fetch.h"
#include "library/library.h"

namespace ml {

class HttpClient;
struct RequestOptions;

// What is installed, as the published library record says at the start of a job.
struct Snapshot {
  std::map<std::string, std::string> have;       // path -> content hash
  std::map<std::string, ExtEntry> previous_ext;  // URL -> size and hash
  std::string origin;                            // content server, no trailing "/"
  std::string file_root;                         // see RequestOptions; empty for a server
  bool from_source = false;                      // external files come from the origin
};

// `plan`'s own origin, when it has one, replaces the content server's.
Snapshot take_snapshot(const LibraryContext& library, const Plan& plan = {});

// One planned book: where it sits in the catalogue, and its list of files.
struct PlannedBook {
  size_t class_index = 0;
  size_t book_index = 0;
  BookFiles files;
};

struct JobPlan {
  Manifest manifest;
  std::vector<FileEntry> shared_files;       // every file of the shared list
  std::map<std::string, ExtEntry> new_ext;   // every usable external file of it
  std::optional<std::set<std::string>> chapter_filter;
  std::vector<PlannedBook> books;            // in plan order
  std::vector<FileTask> tasks;
  std::uint64_t total = 0;                   // sum of the tasks' sizes

  const ManifestClass& klass(const PlannedBook& b) const { return manifest.classes.at(b.class_index); }
  const ManifestBook& book(const PlannedBook& b) const {
    return manifest.classes.at(b.class_index).books.at(b.book_index);
  }
};

// The files of a list as the library records them once installed.
std::vector<FileEntry> installed_files(const std::vector<ListedFile>& listed);

// GET and parse as JSON with the caller's options; `keep_going` is asked while the
// document arrives and stops it with "বাতিল করা হয়েছে" (cancelled). Errors: url + ": "
// + the client's text, or the status and its reason phrase.
Result<Json> read_json_document(HttpClient& client, const std::string& url,
                                const RequestOptions& opts,
                                const std::function<bool()>& keep_going);

// GET and parse as JSON. Errors: url + ": " + the client's text, or the status and
// its reason phrase. A document still arriving after kDocumentPatience gives way to a
// cancel ("বাতিল করা হয়েছে"), so a server that drips forever cannot hold the job; a
// quick document is never cut short by one.
inline constexpr std::chrono::milliseconds kDocumentPatience{500};
Result<Json> fetch_json(HttpClient& client, const std::string& url,
                        std::stop_token stop = {},
                        const std::string& file_root = {});

// The folder prefix under which a job with this origin may read files: the origin,
// percent-encoded, with a trailing "/", when it is a file:// origin; else empty.
std::string file_root_of(const std::string& origin);

// Fetches the catalogue, the shared list and each book's list, and works out what
// must be fetched. The job's stop only ends a document that is slow to arrive. Two
// paths it would install that differ only in case (see path_fold) fail it with "bad
// path" (bad_path), as a path that leads outside does when its file is fetched.
Result<JobPlan> make_plan(const JobContext& job, const Snapshot& snapshot, const Plan& plan);

// Under the library lock: the job's files into the site, a new library record with
// what it installed, saved and then published; the files it replaced deleted once the
// record is saved. The save's result: after a failure the published record is the one
// before.
Status commit_plan(const LibraryContext& library, const JobPlan& plan);

}  // namespace ml
