// The job's life: the busy flag, the background thread and the one `dl-done`.
#include <functional>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>

#include "download/download.h"

namespace ml {

namespace {

void send_done(const EventSink& emit, const Status& result) noexcept {
  try {
    Json payload = Json::object();
    payload["ok"] = result.ok();
    if (!result.ok()) {
      payload["error"] = result.error();
      payload["kind"] = error_kind_name(result.kind());
    }
    if (emit) emit("dl-done", payload);
  } catch (...) {
    // A failure to broadcast is ignored; the job is over either way.
  }
}

void job_main(JobContext job, std::function<Status(const JobContext&)> body) noexcept {
  Status result = catch_all<Unit>([&] { return body(job); });
  // Once the busy flag is clear the context may belong to someone else (a new job, or
  // whoever tears it down), so the last event goes out through a copy of the emitter.
  EventSink emit;
  try {
    emit = job.emit;
  } catch (...) {
  }
  // Cleared before the event, so a page that starts a new job on `dl-done` is accepted.
  job.busy.store(false, std::memory_order_seq_cst);
  send_done(emit, result);
}

}  // namespace

Status start_download(const JobContext& job, Plan plan) {
  Plan run = plan;
  return start_job(job, std::move(plan), nullptr,
                   [run = std::move(run)](const JobContext& ctx) { return run_download(ctx, run); });
}

Status start_job(const JobContext& job, Plan plan, const char* mode,
                 std::function<Status(const JobContext&)> body) {
  if (job.busy.exchange(true, std::memory_order_seq_cst)) return Error{kBusyText, ErrorKind::busy};
  job.runner.closing.store(false, std::memory_order_seq_cst);
  try {
    // The job's own stop source, in place as soon as the job counts as running: a
    // cancel from now on stops it, and one asked of an earlier job never does.
    JobContext own = job;
    {
      std::stop_source stop;
      own.stop = stop.get_token();
      std::lock_guard<std::mutex> status(job.runner.status_lock);
      job.runner.stop = std::move(stop);
    }
    std::lock_guard<std::mutex> hold(job.runner.lock);
    // The previous job has cleared the busy flag, so at most its `dl-done` is still
    // on its way out; the wait is short and keeps one job thread alive at a time.
    if (job.runner.thread.joinable()) job.runner.thread.join();
    {
      std::lock_guard<std::mutex> status(job.runner.status_lock);
      job.runner.plan = std::move(plan);
      job.runner.progress = nullptr;
      job.runner.mode = mode;
    }
    // What the context names outlives the job, so the thread keeps a copy of it.
    job.runner.thread = std::thread(job_main, std::move(own), std::move(body));
  } catch (const std::exception& e) {
    job.busy.store(false, std::memory_order_seq_cst);
    return Error{e.what()};
  }
  return Unit{};
}

void cancel_download(JobRunner& runner) noexcept {
  std::stop_source stop(std::nostopstate);
  {
    std::lock_guard<std::mutex> hold(runner.status_lock);
    stop = runner.stop;
  }
  // Outside the lock: the callbacks it runs (each transfer loop's wake) need none.
  stop.request_stop();
}

Json job_status(const JobContext& job) {
  if (!job.busy.load(std::memory_order_seq_cst)) return nullptr;
  std::lock_guard<std::mutex> hold(job.runner.status_lock);
  const Plan& plan = job.runner.plan;
  Json out = Json::object();
  out["mode"] = job.runner.mode ? job.runner.mode : plan.chapters ? "update" : "download";
  out["plan"] = {{"books", plan.books},
                 {"chapters", plan.chapters ? Json(*plan.chapters) : Json(nullptr)}};
  // A job bringing books from a folder or another computer says where from, so a page
  // that comes back can show it and send a retry there.
  if (plan.origin) out["plan"]["origin"] = *plan.origin;
  out["progress"] = job.runner.progress;
  return out;
}

void stop_download(const JobContext& job) noexcept {
  try {
    std::lock_guard<std::mutex> hold(job.runner.lock);
    if (!job.runner.thread.joinable()) return;
    job.runner.closing.store(true, std::memory_order_seq_cst);
    cancel_download(job.runner);
    job.runner.thread.join();
  } catch (...) {
    // join fails only for a thread that cannot be joined; there is nothing to wait for.
  }
}

}  // namespace ml
