// The job's life: the busy flag, the background thread and the one `dl-done`.
#include <functional>
#include <string_view>
#include <thread>

#include "app/app_state.h"
#include "download/download.h"
#include "download/fetch.h"

namespace ml {

namespace {

void send_done(const EventSink& emit,
               const Status& result) noexcept {
  try {
    Json payload = Json::object();
    payload["ok"] = result.ok();
    if (!result.ok()) payload["error"] = result.error();
    if (emit) emit("dl-done", payload);
  } catch (...) {
    // A failure to broadcast is ignored; the job is over either way.
  }
}

void job_main(AppState& app, Plan plan) noexcept {
  Status result = run_download(app, plan);  // never throws
  // Once the busy flag is clear the state may belong to someone else (a new job, or
  // whoever tears it down), so the last event goes out through a copy of the emitter.
  EventSink emit;
  try {
    emit = app.emit;
  } catch (...) {
  }
  // Cleared before the event, so a page that starts a new job on `dl-done` is accepted.
  app.busy.store(false, std::memory_order_seq_cst);
  send_done(emit, result);
}

}  // namespace

Status start_download(AppState& app, Plan plan) {
  if (app.busy.exchange(true, std::memory_order_seq_cst)) return Error{kBusyText};
  app.cancel->store(false, std::memory_order_seq_cst);
  try {
    // AppState lives for the whole process, so the detached job may keep a reference.
    std::thread(job_main, std::ref(app), std::move(plan)).detach();
  } catch (const std::exception& e) {
    app.busy.store(false, std::memory_order_seq_cst);
    return Error{e.what()};
  }
  return Unit{};
}

void cancel_download(AppState& app) {
  app.cancel->store(true, std::memory_order_seq_cst);
  wake_fetches(*app.cancel);
}

}  // namespace ml
