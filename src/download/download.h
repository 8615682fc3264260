#pragma once
// The download engine: one job at a time, planned against what is installed,
// fetched six files at a time with verification, committed to the library.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "library/library.h"

namespace ml {

class HttpClient;

// Broadcasts a named event with its JSON payload to every page. Callable from any
// thread; a failure to deliver is the shell's business and never reaches the caller.
using EventSink = std::function<void(std::string_view event, const Json& payload)>;

// The argument of `start_download`.
struct Plan {
  std::vector<std::string> books;
  std::optional<std::vector<std::string>> chapters;  // nullopt: every chapter
  // Where the files come from when it is not the content server: a source the user
  // chose (a folder as a file:// origin, or a computer on the local network), with no
  // trailing "/". Such a job fetches every external file from the source's own copy.
  std::optional<std::string> origin;
};

// The thread a job runs on, and what can be asked of the running job. The last job's
// thread is joined before the next one starts and when the application shuts down,
// so no job outlives what its context names.
struct JobRunner {
  std::mutex lock;  // starting and stopping
  std::thread thread;
  // The running job's plan and its latest `dl-progress` payload (null before the
  // first), for a page that comes back while it runs, and what stops it.
  std::mutex status_lock;
  Plan plan;
  Json progress;
  const char* mode = nullptr;  // the running job's mode when it is not a download
  // The running (or the last) job's own stop source, made new for each job: a cancel
  // reaches only the job that runs when it is asked for, never a later one.
  std::stop_source stop;
  // Set when the application stops the job as it closes: unlike a cancel by the user,
  // that keeps the parts of its files for the next start.
  std::atomic<bool> closing{false};
};

// What a job works with. Everything it names belongs to the caller and outlives the
// job (the application keeps it for the whole process): the library it plans against
// and commits to (its site directory is where files go), the client, where its
// events go, the busy flag and the thread. `stop` is the job's own token, which
// start_job gives the job it starts (and every fetch of it sees); a job run directly,
// on the caller's thread, is stopped by whatever token the caller puts there.
struct JobContext {
  LibraryContext library;
  HttpClient* client;
  const EventSink& emit;
  std::atomic<bool>& busy;
  JobRunner& runner;
  std::stop_token stop = {};
};

inline constexpr const char* kBusyText = "আরেকটি ডাউনলোড চলছে";
inline constexpr const char* kCancelledText = "বাতিল করা হয়েছে";

// Starts a job in the background and returns at once; fails with
// "আরেকটি ডাউনলোড চলছে" while one runs. The job ends with exactly one `dl-done`
// event ({"ok":true} or {"ok":false,"error":text}), sent after its last
// `dl-progress` and after the busy flag has been cleared.
Status start_download(const JobContext& job, Plan plan);

// Asks the running job, if any, to stop: its transfers end at once, even on a silent
// connection. Never fails, never waits.
void cancel_download(JobRunner& runner) noexcept;

// The `job_status` command: null while no job runs, else {"mode", "plan", "progress"}:
// "update" for a plan that names its chapters, else "download" (or the mode a job was
// started with); the plan as it was given ({"books", "chapters"}, and "origin" for one
// that brings books from elsewhere); the latest `dl-progress` payload, or null before
// the first.
Json job_status(const JobContext& job);

// The thread and the busy flag of a download, lent to another kind of job (an
// export): `body` runs in the background with the job's context and its result is the
// one `dl-done`, exactly as for a download. `mode` is what `job_status` reports.
Status start_job(const JobContext& job, Plan plan, const char* mode,
                 std::function<Status(const JobContext&)> body);

// Cancels the running job, if any, and waits until its thread has sent its `dl-done`
// and ended. For shutting down: a job stopped mid-way keeps what it had committed.
void stop_download(const JobContext& job) noexcept;

// The job body: planning, fetching, committing. Emits its own `dl-progress`
// events. Runs on the calling thread; never throws.
Status run_download(const JobContext& job, const Plan& plan) noexcept;

}  // namespace ml
