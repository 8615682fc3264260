// The job body: plan, fetch, commit, with the progress events between them.
#include <mutex>

#include "core/files.h"
#include "download/download.h"
#include "download/parts.h"
#include "download/pending.h"
#include "download/planner.h"
#include "download/progress.h"
#include "download/space.h"

namespace ml {

void report_progress(const JobContext& job, const Progress& p) {
  Json payload = progress_json(p);
  {
    std::lock_guard<std::mutex> hold(job.runner.status_lock);
    job.runner.progress = payload;
  }
  try {
    if (job.emit) job.emit("dl-progress", payload);
  } catch (...) {
    // The job goes on whether or not the pages heard about it.
  }
}

namespace {

// The titles of the planned books, in plan order.
std::vector<std::string> planned_titles(const JobPlan& jp) {
  std::vector<std::string> titles;
  for (const PlannedBook& b : jp.books) titles.push_back(jp.book(b).title);
  return titles;
}

Status run_job(const JobContext& job, const Plan& plan) {
  const auto& data_dir = job.library.data_dir;
  // Kept until the job ends well, so a job cut short by a crash or a power cut is
  // offered again at the next start. A plan that cannot be kept only loses that offer.
  (void)save_pending(data_dir, PendingPlan{plan, {}});
  report_progress(job, Progress{"prepare", 0, 0, 0, 0, kPreparingText});
  const Snapshot snapshot = take_snapshot(job.library, plan);
  auto planned = make_plan(job, snapshot, plan);
  if (!planned) return planned.failure();
  const JobPlan& jp = *planned;
  const std::uint64_t files_total = jp.tasks.size();
  (void)save_pending(data_dir, PendingPlan{plan, planned_titles(jp)});

  // A disk that cannot hold the files is found before the first byte is written. What
  // the parts of an earlier start hold is there already.
  if (!jp.tasks.empty()) {
    auto parts = open_parts_folder(parts_dir(data_dir), false);
    const auto held = [&](const FileTask& t) -> std::uint64_t {
      return parts && *parts ? kept_part_bytes(t, **parts) : 0;
    };
    if (const auto need = space_needed(jp.tasks, held))
      if (auto room = check_free_space(job.library.site_dir, *need); !room) return room;
  }

  RateMeter meter;
  report_progress(job, transfer_progress(meter, 0, jp.total, 0, files_total, ""));
  ProgressClock clock;
  clock.restart();
  FetchCounters counters;
  std::string current;
  auto tick = [&] {
    if (!clock.due()) return;
    report_progress(job, transfer_progress(meter, counters.done_bytes.load(), jp.total,
                                           counters.done_files.load(), files_total, current));
  };
  auto on_stored = [&](const FileTask& task) {
    current = task.label;
    tick();
  };
  FetchOptions options;
  options.on_tick = tick;
  options.file_root = snapshot.file_root;
  options.parts_dir = parts_dir(data_dir);
  auto fetched = fetch_files(jp.tasks, job.library.site_dir, *job.client, job.stop, counters,
                             on_stored, options);
  if (!fetched) return fetched;

  Progress finish{"finish", jp.total, jp.total, files_total, files_total, current};
  finish.bytes_per_s = meter.rate().value_or(0);
  finish.eta_s = 0;
  report_progress(job, finish);
  // Stored files reach stable storage before the library records them.
  if (!jp.tasks.empty()) sync_file_system(job.library.site_dir);
  auto committed = commit_plan(job.library, jp);
  if (committed) forget_pending(data_dir);
  return committed;
}

}  // namespace

Status run_download(const JobContext& job, const Plan& plan) noexcept {
  Status result = catch_all<Unit>([&] { return run_job(job, plan); });
  // What a stopped job held is kept for the next, but a student who cancels wants none of it.
  if (!result && result.kind() == ErrorKind::cancelled &&
      !job.runner.closing.load(std::memory_order_seq_cst))
    forget_parts(job.library.data_dir);
  return result;
}

}  // namespace ml
