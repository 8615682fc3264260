#pragma once
// The plan of a job that has not ended well, kept in the data directory so that a
// later start can offer to finish it. Written when a job starts and again once its
// books' titles are known; removed when a job ends with ok. Beside it, in its own
// folder, the parts of files the job had begun (FetchOptions::parts_dir), which the
// next job of the same files continues; they go with the plan.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "download/download.h"
#include "download/parts.h"  // the parts, which go with the plan

namespace ml {

inline constexpr const char* kPendingFile = "pending.json";

struct PendingPlan {
  Plan plan;
  std::vector<std::string> titles;  // in plan order, as far as they are known
};

// {"books":[…],"chapters":null|[…],"titles":[…]}, then "origin" for a plan that has
// its own.
Json pending_json(const PendingPlan& pending);

// Written through a temporary file and a rename. Error: the operating system's text.
Status save_pending(const std::filesystem::path& data_dir, const PendingPlan& pending);

// The kept plan, or nullopt when there is none or it cannot be read. An unreadable
// file is as good as none (the student simply is not offered to finish it), but it is
// kept aside (keep_damaged_file) with one debug line on standard error, so the next
// call finds none and says nothing.
std::optional<PendingPlan> load_pending(const std::filesystem::path& data_dir);

// Removes the kept plan and parts, if any. The parts of a job under way are that job's
// own (it is writing them): with `job_under_way` only the plan goes.
void forget_pending(const std::filesystem::path& data_dir, bool job_under_way = false) noexcept;

}  // namespace ml
