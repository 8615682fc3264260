/*
 * Turns running byte counts into a transfer rate and a time left, and lays progress out as JSON.
 * transfer_progress adds its sample before asking for the rate, so an event reflects its own
 * count. RateMeter takes no lock, so calls on one meter must not overlap.
 */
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
  j["bytes_per_s"] = p.bytes_per_s;
  j["eta_s"] = p.eta_s ? Json(*p.eta_s) : Json(nullptr);
  return j;
}

void RateMeter::add(Clock::time_point now, std::uint64_t bytes_done) {
  samples_.emplace_back(now, bytes_done);
  // The oldest sample kept is the last one at or before the window's start, so the
  // rate always spans the whole window once there is that much history.
  while (samples_.size() > 2 && now - samples_[1].first >= kWindow) samples_.pop_front();
}

std::optional<std::uint64_t> RateMeter::rate() const {
  if (samples_.size() < 2) return std::nullopt;
  const auto& [t0, b0] = samples_.front();
  const auto& [t1, b1] = samples_.back();
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0);
  // Also keeps the divisor below from being zero.
  if (span < kMinSpan) return std::nullopt;
  // The unsigned subtraction below would wrap if a failed attempt lowered the count.
  if (b1 <= b0) return 0;
  // 3,000,000 bytes over 1,500 ms give 2,000,000.
  return (b1 - b0) * 1000 / static_cast<std::uint64_t>(span.count());
}

std::optional<std::uint64_t> RateMeter::eta(std::uint64_t remaining) const {
  const auto r = rate();
  if (!r || *r == 0) return std::nullopt;
  // 2,500 bytes left at 1,000 per second: 3,499 / 1,000 gives 3.
  return (remaining + *r - 1) / *r;
}

Progress transfer_progress(RateMeter& meter, std::uint64_t done, std::uint64_t total,
                           std::uint64_t files_done, std::uint64_t files_total,
                           std::string current) {
  meter.add(RateMeter::Clock::now(), done);
  Progress p{"download", done, total, files_done, files_total, std::move(current)};
  p.bytes_per_s = meter.rate().value_or(0);
  // `done` past `total` counts as nothing left instead of wrapping.
  p.eta_s = meter.eta(total > done ? total - done : 0);
  return p;
}

}  // namespace ml
