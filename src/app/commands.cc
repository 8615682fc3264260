// The command table: argument checks, then the command body; nothing throws past it.
#include <mutex>

#include "app/app.h"
#include "catalogue/catalogue.h"
#include "download/download.h"
#include "library/library.h"

namespace ml {

using json = Json;

Json info_command(AppState& app, const std::optional<std::string>& home) {
  if (home) store_app_home(*home);
  std::lock_guard<FairMutex> hold(app.library_lock);
  Json info;
  info["server"] = server_origin();
  info["data_dir"] = app.data_dir.string();
  info["content_base"] = app.content_base;
  info["app_home"] = app_home(app.pages_origin);
  info["version"] = kVersion;
  return info;
}

bool runs_inline(std::string_view command) { return command == "cancel_download"; }

namespace {

std::string arg_error(std::string_view command, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(why);
}

// A required or optional text argument; missing and null are both "absent".
Result<std::optional<std::string>> text_arg(std::string_view command, const json& args,
                                            const char* key, bool required) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) {
    if (required) return Error{arg_error(command, key, "missing required key")};
    return std::optional<std::string>{};
  }
  if (!it->is_string()) return Error{arg_error(command, key, "expected a string")};
  return std::optional<std::string>{it->get<std::string>()};
}

Result<Plan> plan_arg(std::string_view command, const json& args) {
  auto it = args.find("plan");
  if (it == args.end() || it->is_null()) return Error{arg_error(command, "plan", "missing required key")};
  if (!it->is_object()) return Error{arg_error(command, "plan", "expected an object")};
  const json& p = *it;
  Plan plan;
  auto books = p.find("books");
  if (books == p.end() || books->is_null())
    return Error{arg_error(command, "plan", "missing field `books`")};
  if (!books->is_array()) return Error{arg_error(command, "plan", "`books` must be an array of strings")};
  for (const auto& b : *books) {
    if (!b.is_string()) return Error{arg_error(command, "plan", "`books` must be an array of strings")};
    plan.books.push_back(b.get<std::string>());
  }
  auto chapters = p.find("chapters");
  if (chapters != p.end() && !chapters->is_null()) {
    if (!chapters->is_array())
      return Error{arg_error(command, "plan", "`chapters` must be null or an array of strings")};
    plan.chapters.emplace();
    for (const auto& c : *chapters) {
      if (!c.is_string())
        return Error{arg_error(command, "plan", "`chapters` must be null or an array of strings")};
      plan.chapters->push_back(c.get<std::string>());
    }
  }
  return plan;
}

Result<json> run_command(AppState& app, std::string_view command, const json& args) {
  if (command == "info") {
    auto home = text_arg(command, args, "home", false);
    if (!home) return Error{home.error()};
    return info_command(app, *home);
  }
  if (command == "library") return library_command(app);
  if (command == "manifest") {
    auto r = manifest_command(app);
    if (!r) return Error{r.error()};
    return std::move(*r);
  }
  if (command == "start_download") {
    auto plan = plan_arg(command, args);
    if (!plan) return Error{plan.error()};
    auto st = start_download(app, std::move(*plan));
    if (!st) return Error{st.error()};
    return json(nullptr);
  }
  if (command == "cancel_download") {
    cancel_download(app);
    return json(nullptr);
  }
  if (command == "remove_book") {
    auto id = text_arg(command, args, "id", true);
    if (!id) return Error{id.error()};
    auto st = remove_book(app, **id);
    if (!st) return Error{st.error()};
    return json(nullptr);
  }
  return Error{"command " + std::string(command) + " not found"};
}

}  // namespace

Result<json> dispatch(AppState& app, std::string_view command, const json& args) noexcept {
  return catch_all<json>([&]() -> Result<json> {
    static const json empty = json::object();
    const json& a = args.is_null() ? empty : args;
    if (!a.is_object())
      return Error{"invalid args for command `" + std::string(command) + "`: expected an object"};
    return run_command(app, command, a);
  });
}

}  // namespace ml
