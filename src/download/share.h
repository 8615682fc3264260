#pragma once
// Sharing books between computers without internet. An export writes installed books
// as a folder laid out like a content server; an import is a download job whose
// origin is such a folder (or a computer on the local network serving one), so every
// file it installs is checked against its hash exactly as from the server.
#include <chrono>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "download/download.h"

namespace ml {

class HttpClient;

// The label of every `dl-progress` of an export.
inline constexpr const char* kCopyingText = "কপি হচ্ছে";

// The content origin a source names, without a trailing "/": an http(s) origin as it
// is; an address typed without its scheme ("192.168.1.20:8000", "school-pc:8000/boi",
// "192.168.1.20") as http; a file:// URL as it is (percent-encoded where it was not); an
// absolute folder path as a file:// URL, every byte but letters, digits, "-._~/"
// percent-encoded. Error (bad_argument): empty, relative, or another scheme.
Result<std::string> source_origin(std::string_view source);

// Why a folder cannot take an export, found before any copy starts.
enum class ExportDestProblem {
  none,
  relative,     // not an absolute path
  inside_data,  // the application's data directory or a folder inside it
  unwritable,   // neither it nor the nearest folder above it that exists takes a file
};

struct ExportDestCheck {
  ExportDestProblem problem = ExportDestProblem::none;
  std::string detail;  // the system's text for `unwritable`
};

// Checks `dest` against `data_dir` (compared level by level after resolving links, so
// "/data-other" is not inside "/data"). With `try_writing`, a file is written into the
// nearest existing folder of `dest` and removed again; nothing else is created.
ExportDestCheck check_export_dest(const std::filesystem::path& dest,
                                  const std::filesystem::path& data_dir, bool try_writing);

struct ExportRequest {
  std::vector<std::string> books;  // installed book ids
  std::filesystem::path dest;      // an absolute folder outside the data directory
};

// The export body. Copies every file of the books (shared files, external copies,
// covers, installed chapters) to its site path under `dest`, each checked against
// the hash it was installed with while it is copied and written under a temporary
// name and renamed; then the documents: each book's list, the shared list and, last,
// "desktop/manifest.json", so an export that stops half-way leaves no catalogue
// (one left by an earlier export is removed first). Never writes outside `dest`: a
// symbolic link met inside it fails the export (bad_path), and so, before anything is
// written, do two of its files whose paths differ only in case ("bad path"), which a
// drive that ignores case would hold as one. Never changes the library. Runs on the
// calling thread; never throws.
Status run_export(const JobContext& job, const ExportRequest& request) noexcept;

// Starts an export as a job on the download's thread and busy flag (`job_status`
// mode "export"), with `dl-progress` labelled "কপি হচ্ছে" and one `dl-done`.
Status start_export(const JobContext& job, ExportRequest request);

// The longest a source's catalogue is read, and the longest it may send nothing.
inline constexpr std::chrono::milliseconds kShareCatalogueLimit{30000};
inline constexpr std::chrono::milliseconds kShareCatalogueIdle{10000};

// The most entries of the chosen folder that `share_catalogue` reads when it looks one
// folder down for a copy, and its sentence for a folder that holds more (a whole disk, a
// photo archive), which is not searched entry by entry.
inline constexpr std::size_t kShareLookEntries = 5000;
inline constexpr const char* kShareCrowdedText =
    "এই ফোল্ডারে অনেক বেশি জিনিস, তাই ভেতরের ফোল্ডারগুলোতে তালিকা খোঁজা হয়নি";

// What ends a `share_catalogue` call early. A stop, or the client's stop (the
// application shutting down), ends it within a second with "বাতিল করা হয়েছে"
// (cancelled); a limit, with the client's text for a time-out.
struct CatalogueLimits {
  // The read's own token: a stop asked for before or while the call runs ends it.
  std::stop_token stop;
  std::chrono::milliseconds total = kShareCatalogueLimit;  // the whole read
  std::chrono::milliseconds idle = kShareCatalogueIdle;    // no byte arriving
  std::size_t entries = kShareLookEntries;                 // read when looking one folder down
};

// The `share_catalogue` command: {"origin", "manifest"}, the source's catalogue
// document read afresh. A folder without one that holds a folder with one (the drive
// chosen instead of the copy on it) is read from the first such folder by name, and
// "found_in" names it; no link is followed on the way to it. That look down obeys the
// cancel and the whole read's limit, and gives up (not_found, with a sentence for the
// student) on a folder of more entries than it reads. Errors as for a server's document.
Result<Json> share_catalogue(HttpClient& client, std::string_view source,
                             const CatalogueLimits& limits = {});

// The `share_catalogue` reads under way, each with a stop source of its own, so that
// the page's cancel ends every one of them whether or not a job runs, and a cancel
// asked for before a read began never reaches it.
struct CatalogueReads {
  std::mutex lock;
  std::list<std::stop_source> running;
};

// share_catalogue under a stop source of its own, listed in `reads` while it runs.
Result<Json> share_catalogue(HttpClient& client, std::string_view source, CatalogueReads& reads);

// Stops every read listed in `reads`. Never fails, never waits.
void stop_catalogue_reads(CatalogueReads& reads) noexcept;

// The largest cover picture `share_cover` reads.
inline constexpr std::uint64_t kMaxShareCover = 512 * 1024;

// The `share_cover` command: the picture `cover` (a site path, "/covers/x.png") of a
// book a folder source offers, as a data: URL, so that the import list can show it (the
// page cannot read the folder). Only a file inside the folder of the file:// `origin`,
// reached without following a link and no link itself, of a picture type (SVG, PNG,
// JPEG, WebP, GIF), of at most kMaxShareCover bytes. Errors: bad_argument for another
// origin, path, type or a larger file; not_found for one that is missing or behind a
// link; storage when it cannot be read.
Result<std::string> share_cover(HttpClient& client, std::string_view origin, std::string_view cover);

// The `import_books` command: a download job from the source; `books` nullopt takes
// every book its catalogue lists.
Status start_import(const JobContext& job, std::string_view source,
                    std::optional<std::vector<std::string>> books);

}  // namespace ml
