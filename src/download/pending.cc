#include "download/pending.h"

#include "core/files.h"
#include "library/small_file.h"

namespace ml {

namespace {

// A list of texts, or nullopt when `v` is anything else.
std::optional<std::vector<std::string>> texts(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& t : v) {
    if (!t.is_string()) return std::nullopt;
    out.push_back(t.get<std::string>());
  }
  return out;
}

}  // namespace

Json pending_json(const PendingPlan& pending) {
  Json j = Json::object();
  j["books"] = pending.plan.books;
  j["chapters"] = pending.plan.chapters ? Json(*pending.plan.chapters) : Json(nullptr);
  j["titles"] = pending.titles;
  if (pending.plan.origin) j["origin"] = *pending.plan.origin;
  return j;
}

Status save_pending(const std::filesystem::path& data_dir, const PendingPlan& pending) {
  return write_file_atomic(data_dir / kPendingFile, data_dir / "pending.json.tmp",
                           pending_json(pending).dump(), /*durable=*/false);
}

namespace {

// The plan in `bytes`; an error when they are not a kept plan at all. A plan of no
// books (a job for the shared files alone) is none, not a damaged one.
Result<std::optional<PendingPlan>> parse_pending(std::string_view bytes) {
  auto doc = parse_json_document(bytes);
  if (!doc) return doc.failure();
  if (!doc->is_object()) return Error{"not an object", ErrorKind::bad_document};
  PendingPlan out;
  auto books = texts(doc->value("books", Json()));
  if (!books) return Error{"`books` is not a list of texts", ErrorKind::bad_document};
  if (books->empty()) return std::optional<PendingPlan>{};
  out.plan.books = std::move(*books);
  const Json chapters = doc->value("chapters", Json());
  if (!chapters.is_null()) {
    out.plan.chapters = texts(chapters);
    if (!out.plan.chapters)
      return Error{"`chapters` is neither null nor a list of texts", ErrorKind::bad_document};
  }
  if (auto titles = texts(doc->value("titles", Json::array()))) out.titles = std::move(*titles);
  if (const Json origin = doc->value("origin", Json()); origin.is_string())
    out.plan.origin = origin.get<std::string>();
  return std::optional<PendingPlan>{std::move(out)};
}

}  // namespace

std::optional<PendingPlan> load_pending(const std::filesystem::path& data_dir) {
  auto kept = read_small_file<std::optional<PendingPlan>>(
      data_dir / kPendingFile, "a kept download plan", WhenDamaged::keep_aside, parse_pending);
  return kept ? std::move(*kept) : std::nullopt;
}

void forget_pending(const std::filesystem::path& data_dir, bool job_under_way) noexcept {
  remove_file(data_dir / kPendingFile);
  if (!job_under_way) forget_parts(data_dir);
}

}  // namespace ml
