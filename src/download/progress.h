#pragma once
// The `dl-progress` payload and the rule that limits how often it goes out.
#include <chrono>
#include <cstdint>
#include <string>

#include "core/json.h"
#include "download/download.h"

namespace ml {

inline constexpr const char* kPreparingText = "তালিকা তৈরি হচ্ছে…";

struct Progress {
  std::string phase;  // "prepare", "download" or "finish"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::string current;
};

// {phase, done, total, files_done, files_total, current}, in that order.
Json progress_json(const Progress& p);

// Broadcasts `dl-progress`; a failure to broadcast is ignored.
void emit_progress(const EventSink& emit, const Progress& p) noexcept;

// In the download phase an event goes out after a stored file only when more than
// 120 whole milliseconds have passed since the previous event.
class ProgressClock {
 public:
  using Clock = std::chrono::steady_clock;
  void restart(Clock::time_point now = Clock::now()) { last_ = now; }
  // True (and the clock restarted) when an event is due at `now`.
  bool due(Clock::time_point now = Clock::now()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count();
    if (ms <= 120) return false;
    last_ = now;
    return true;
  }

 private:
  Clock::time_point last_ = Clock::now();
};

}  // namespace ml
