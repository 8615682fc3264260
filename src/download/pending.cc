#include "download/pending.h"

#include "core/files.h"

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

std::optional<PendingPlan> load_pending(const std::filesystem::path& data_dir) {
  auto bytes = read_whole_file(data_dir / kPendingFile);
  if (!bytes) return std::nullopt;
  auto doc = parse_json_document(*bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  PendingPlan out;
  auto books = texts(doc->value("books", Json()));
  if (!books || books->empty()) return std::nullopt;
  out.plan.books = std::move(*books);
  const Json chapters = doc->value("chapters", Json());
  if (!chapters.is_null()) {
    out.plan.chapters = texts(chapters);
    if (!out.plan.chapters) return std::nullopt;
  }
  if (auto titles = texts(doc->value("titles", Json::array()))) out.titles = std::move(*titles);
  if (const Json origin = doc->value("origin", Json()); origin.is_string())
    out.plan.origin = origin.get<std::string>();
  return out;
}

void forget_pending(const std::filesystem::path& data_dir) noexcept {
  remove_file(data_dir / kPendingFile);
}

}  // namespace ml
