#include "download/progress.h"


namespace ml {

Json progress_json(const Progress& p) {
  Json j = Json::object();
  j["phase"] = p.phase;
  j["done"] = p.done;
  j["total"] = p.total;
  j["files_done"] = p.files_done;
  j["files_total"] = p.files_total;
  j["current"] = p.current;
  return j;
}

void emit_progress(const EventSink& emit, const Progress& p) noexcept {
  try {
    if (emit) emit("dl-progress", progress_json(p));
  } catch (...) {
    // The job goes on whether or not the pages heard about it.
  }
}

}  // namespace ml
