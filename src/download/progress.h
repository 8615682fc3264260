#pragma once
// The `dl-progress` payload and the rule that limits how often it goes out.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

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
  std::uint64_t bytes_per_s = 0;       // over the last seconds; 0 while unknown
  std::optional<std::uint64_t> eta_s;  // seconds left at that rate; none while unknown
};

// {phase, done, total, files_done, files_total, current, bytes_per_s, eta_s}, in that
// order; eta_s is null while unknown.
Json progress_json(const Progress& p);

// Sends a `dl-progress` event and keeps it as the running job's latest, for a page
// that asks while the job runs. Never throws past a failed broadcast.
void report_progress(const JobContext& job, const Progress& p);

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

// The transfer rate over a sliding window of the last few seconds, from samples of
// the bytes done so far. Bytes taken back (a failed attempt) never make it negative.
class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{5};
  // Below this much history there is no rate yet.
  static constexpr std::chrono::milliseconds kMinSpan{1000};

  void add(Clock::time_point now, std::uint64_t bytes_done);
  // Bytes per second, or nullopt while unknown.
  std::optional<std::uint64_t> rate() const;
  // Seconds until `remaining` more bytes are done at the current rate, rounded up.
  std::optional<std::uint64_t> eta(std::uint64_t remaining) const;

 private:
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

// A "download"-phase event: `done` taken into `meter` now, with the rate and the time
// left to `total` that the meter then measures.
Progress transfer_progress(RateMeter& meter, std::uint64_t done, std::uint64_t total,
                           std::uint64_t files_done, std::uint64_t files_total,
                           std::string current);

}  // namespace ml
