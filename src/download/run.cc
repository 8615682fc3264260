// The job body: plan, fetch, commit, with the progress events between them.
#include "core/files.h"
#include "download/download.h"
#include "download/planner.h"
#include "download/progress.h"

namespace ml {

namespace {

Status run_job(const JobContext& job, const Plan& plan) {
  emit_progress(job.emit, Progress{"prepare", 0, 0, 0, 0, kPreparingText});
  const Snapshot snapshot = take_snapshot(job.library);
  auto planned = make_plan(job, snapshot, plan);
  if (!planned) return planned.failure();
  const JobPlan& jp = *planned;
  const std::uint64_t files_total = jp.tasks.size();

  emit_progress(job.emit, Progress{"download", 0, jp.total, 0, files_total, ""});
  ProgressClock clock;
  clock.restart();
  FetchCounters counters;
  std::string current;
  auto on_stored = [&](const FileTask& task) {
    current = task.label;
    if (!clock.due()) return;
    emit_progress(job.emit, Progress{"download", counters.done_bytes.load(), jp.total,
                                counters.done_files.load(), files_total, current});
  };
  auto fetched = fetch_files(jp.tasks, job.library.site_dir, *job.client, job.cancel, counters, on_stored);
  if (!fetched) return fetched;

  emit_progress(job.emit, Progress{"finish", jp.total, jp.total, files_total, files_total, current});
  // Stored files reach stable storage before the library records them.
  if (!jp.tasks.empty()) sync_file_system(job.library.site_dir);
  return commit_plan(job.library, jp);
}

}  // namespace

Status run_download(const JobContext& job, const Plan& plan) noexcept {
  return catch_all<Unit>([&] { return run_job(job, plan); });
}

}  // namespace ml
