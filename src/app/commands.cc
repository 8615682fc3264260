// The command table: one row per command, its arguments read before its body runs;
// nothing throws past it.
#include <mutex>

#include "app/app.h"
#include "app/class_server.h"
#include "app/settings.h"
#include "app/text_size.h"
#include "catalogue/catalogue.h"
#include "core/files.h"
#include "core/path_rules.h"
#include "core/text.h"
#include "download/download.h"
#include "download/pending.h"
#include "download/share.h"
#include "library/library.h"

namespace ml {

using json = Json;

// Stores the page's `home` first, when it sends one, so that the `app_home` answered below is read
// after it. The rest is gathered in a single hold of `library_lock`, released on return.
Json info_command(AppState& app, const std::optional<std::string>& home) {
  if (home) store_app_home(*app.home, *home);
  std::lock_guard<FairMutex> hold(app.library_lock);
  Json info;
  info["server"] = server_origin();
  info["data_dir"] = app.data_dir.string();
  info["content_base"] = app.content_base;
  info["app_home"] = app_home(router_context(app));
  info["version"] = kVersion;
  auto free = free_space(app.data_dir);
  // Null says that the free space could not be found out, which a page must be able to tell from a
  // full disk's 0.
  info["free_bytes"] = free ? Json(*free) : Json(nullptr);
  auto pending = load_pending(app.data_dir);
  info["pending"] = pending ? pending_json(*pending) : Json(nullptr);
  info["folder_chooser"] = app.folder_chooser;
  Json notices = Json::array();
  for (const Notice& n : app.notices) notices.push_back(Json{{"kind", n.kind}, {"text", n.text}});
  info["notices"] = std::move(notices);
  info["link_wait_ms"] = link_wait_ms();
  return info;
}

namespace {

// Gives every refused argument the same wording and the kind bad_argument, for example: invalid
// args `step` for command `text_size`: expected -1, 0 or 1.
Error arg_error(std::string_view command, std::string_view key, std::string_view why) {
  return Error{"invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                   "`: " + std::string(why),
               ErrorKind::bad_argument};
}

// A required or optional text argument; missing and null are both "absent".
Result<std::optional<std::string>> text_arg(std::string_view command, const json& args,
                                            const char* key, bool required) {
  // There are three outcomes: an error, no text, or a text. With `required` a success always holds
  // a text, which is why callers dereference such a result twice without a test. An empty text
  // counts as present.
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) {
    if (required) return arg_error(command, key, "missing required key");
    return std::optional<std::string>{};
  }
  if (!it->is_string()) return arg_error(command, key, "expected a string");
  return std::optional<std::string>{it->get<std::string>()};
}

// Checks the shape of the plan only; whether its books and chapters exist is not looked at here.
// The first fault ends the reading, so a Plan is handed on whole or not at all.
Result<Plan> plan_arg(std::string_view command, const json& args) {
  auto it = args.find("plan");
  if (it == args.end() || it->is_null()) return arg_error(command, "plan", "missing required key");
  if (!it->is_object()) return arg_error(command, "plan", "expected an object");
  const json& p = *it;
  Plan plan;
  auto books = p.find("books");
  if (books == p.end() || books->is_null())
    return arg_error(command, "plan", "missing field `books`");
  // An empty array passes: it is a list, only with nothing in it.
  if (!books->is_array()) return arg_error(command, "plan", "`books` must be an array of strings");
  for (const auto& b : *books) {
    if (!b.is_string()) return arg_error(command, "plan", "`books` must be an array of strings");
    plan.books.push_back(b.get<std::string>());
  }
  auto chapters = p.find("chapters");
  if (chapters != p.end() && !chapters->is_null()) {
    if (!chapters->is_array())
      return arg_error(command, "plan", "`chapters` must be null or an array of strings");
    // Made before the loop so that [] becomes a list with no chapters, while null or an absent key
    // leaves `chapters` without a value. The two must stay distinct in the Plan.
    plan.chapters.emplace();
    for (const auto& c : *chapters) {
      if (!c.is_string())
        return arg_error(command, "plan", "`chapters` must be null or an array of strings");
      plan.chapters->push_back(c.get<std::string>());
    }
  }
  // A kept import names its source, so that finishing it reads from the same place.
  auto origin = p.find("origin");
  if (origin != p.end() && !origin->is_null()) {
    if (!origin->is_string()) return arg_error(command, "plan", "`origin` must be null or a string");
    // The plan keeps the form that source_origin answers, not the text as sent; its reason for a
    // refusal becomes part of this error.
    auto normal = source_origin(origin->get<std::string>());
    if (!normal) return arg_error(command, "plan", normal.error());
    plan.origin = std::move(*normal);
  }
  return plan;
}

// A required list of texts, or with `null_allowed` null for "all".
Result<std::optional<std::vector<std::string>>> texts_arg(std::string_view command, const json& args,
                                                          const char* key, bool null_allowed) {
  // With `null_allowed` a success may hold no list, so the caller passes the optional on. Without
  // it a success always holds one and may be dereferenced twice. An empty array is a list of none,
  // not "all".
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) {
    if (null_allowed) return std::optional<std::vector<std::string>>{};
    return arg_error(command, key, "missing required key");
  }
  if (!it->is_array()) return arg_error(command, key, "expected an array of strings");
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) return arg_error(command, key, "expected an array of strings");
    out.push_back(v.get<std::string>());
  }
  return std::optional<std::vector<std::string>>{std::move(out)};
}

// A required text argument that names one level of a path: a book id or a chapter key.
Result<std::string> segment_arg(std::string_view command, const json& args, const char* key) {
  // Asked for as required, so a success holds a text and the double dereference below is sound.
  auto text = text_arg(command, args, key, true);
  if (!text) return text.failure();
  // A name such as ".." or "a1/../../x" is refused here, before a command can use it as part of a
  // path.
  if (!is_safe_path_segment(**text)) return arg_error(command, key, "not a single path segment");
  return std::move(**text);
}

// An optional step of the text size: -1, 0 or 1; missing and null read as no step.
Result<std::optional<int>> step_arg(std::string_view command, const json& args) {
  auto it = args.find("step");
  // No step differs from step 0: without one text_size only reads the level, while 0 sets it back
  // to 1.0.
  if (it == args.end() || it->is_null()) return std::optional<int>{};
  // The type is tested first, so that the number is read only from an integer: "1" and 0.5 stop at
  // the first test, 2 at the last.
  if (!it->is_number_integer() || it->get<std::int64_t>() < -1 || it->get<std::int64_t>() > 1)
    return arg_error(command, "step", "expected -1, 0 or 1");
  return std::optional<int>{static_cast<int>(it->get<std::int64_t>())};
}

// A command with no value answers null.
Result<json> null_unless_failed(const Status& st) {
  // Passes the failure on with its kind; success has nothing to tell, but the page still gets a
  // JSON value.
  if (!st) return st.failure();
  return json(nullptr);
}

// One row per command: its name, whether it runs at once on the delivering thread,
// and its body, which reads its own arguments before anything else happens.
struct Command {
  std::string_view name;
  // A body marked true holds up the thread that delivers the calls until it returns, so it has to
  // be short. Only cancel_download and job_status are.
  bool runs_inline;
  // A plain function pointer, so the lambdas of the table cannot capture and the table can be
  // constexpr. The body is given its own name for use in argument errors.
  Result<json> (*run)(AppState& app, std::string_view name, const json& args);
};

// The order of the rows has no meaning, but names must be unique: find_command takes the first
// match, so a second row of the same name would never run.
constexpr Command kCommands[] = {
    {"info", false,
     [](AppState& app, std::string_view name, const json& args) -> Result<json> {
       auto home = text_arg(name, args, "home", false);
       if (!home) return home.failure();
       return info_command(app, *home);
     }},
    {"library", false,
     [](AppState& app, std::string_view, const json&) -> Result<json> {
       return library_command(app);
     }},
    {"manifest", false,
     [](AppState& app, std::string_view, const json&) -> Result<json> {
       return manifest_command(app);
     }},
    {"start_download", false,
     [](AppState& app, std::string_view name, const json& args) -> Result<json> {
       auto plan = plan_arg(name, args);
       if (!plan) return plan.failure();
       return null_unless_failed(start_download(app, std::move(*plan)));
     }},
    {"export_books", false,
     [](AppState& app, std::string_view name, const json& args) -> Result<json> {
       // Arguments are read one by one and the first bad one is answered: with both wrong, the
       // error names `books`. Nothing is started until both have been read.
       auto books = texts_arg(name, args, "books", false);
       if (!books) return books.failure();
       auto dest = text_arg(name, args, "dest", true);
       if (!dest) return dest.failure();
       return null_unless_failed(
           start_export(job_context(app), ExportRequest{std::move(**books), utf8_path(**dest)}));
     }},
    {"share_cover", false,
     [](AppState& app, std::string_view name, const json& args) -> Result<json> {
       auto origin = text_arg(name, args, "origin", true);
       if (!origin) return origin.failure();
       auto cover = text_arg(name, args, "cover", true);
       if (!cover) return cover.failure();
       auto url = share_cover(*app.client, **origin, **cover);
       if (!url) return url.failure();
       return json(*url);
     }},
    {"check_export_dest", false,
     [](AppState& app, std::string_view name, const json& args) -> Result<json> {
       auto dest = text_arg(name, args, "dest", true);
       if (!dest) return dest.failure();
       const ExportDestCheck check = check_export_dest(utf8_path(**dest), app.data_dir, true);
       // Indexed by the value of `problem`, so the entries must keep the order of that
       // enumeration, and a new enumerator needs its text here or the read goes past the end.
       // Entry 0 means no problem and is answered as null.
       static constexpr const char* kProblems[] = {nullptr, "relative", "inside_data", "unwritable"};
       json out;
       const char* problem = kProblems[static_cast<int>(check.problem)];
       out["problem"] = problem ? json(problem) : json(nullptr);
       out["detail"] = check.detail;
       return out;
     }},
    {"import_books", false,
     [](AppState& app, std::string_view name, const json& args) -> Result<json> {
       auto source = text_arg(name, args, "source", true);
       if (!source) return source.failure();
       // Null or an absent key is allowed here, unlike in export_books, and is passed on as no
       // list, meaning all the books of the source.
       auto books = texts_arg(name, args, "books", true);
       if (!books) return books.failure();
       return null_unless_failed(start_import(job_context(app), **source, std::move(*books)));
     }},
    {"share_catalogue", false,
     [](AppState& app, std::string_view name, const json& args) -> Result<json> {
       auto source = text_arg(name, args, "source", true);
       if (!source) return source.failure();
       return share_catalogue(*app.client, **source, app.catalogue_reads);
     }},
    {"cancel_download", true,
     [](AppState& app, std::string_view, const json&) -> Result<json> {
       cancel_download(app);
       return json(nullptr);
     }},
    {"job_status", true,
     [](AppState& app, std::string_view, const json&) -> Result<json> {
       return job_status(job_context(app));
     }},
    {"forget_pending", false,
     [](AppState& app, std::string_view, const json&) -> Result<json> {
       // A page that still shows an earlier plan must not take a running job's parts.
       forget_pending(app.data_dir, app.busy.load(std::memory_order_seq_cst));
       return json(nullptr);
     }},
    {"remove_book", false,
     [](AppState& app, std::string_view name, const json& args) -> Result<json> {
       auto id = text_arg(name, args, "id", true);
       if (!id) return id.failure();
       return null_unless_failed(remove_book(app, **id));
     }},
    {"reading", false,
     [](AppState& app, std::string_view, const json&) -> Result<json> {
       return reading_command(library_context(app));
     }},
    {"mark_opened", false,
     [](AppState& app, std::string_view name, const json& args) -> Result<json> {
       // Both names pass the segment check before the library is asked about them, so a malformed
       // name and one that is not installed fail at different places.
       auto book = segment_arg(name, args, "book");
       if (!book) return book.failure();
       auto chapter = segment_arg(name, args, "chapter");
       if (!chapter) return chapter.failure();
       // The time is taken here, when the command runs, and handed over; the page does not send
       // one.
       return mark_opened(library_context(app), *book, *chapter, utc_now_iso8601());
     }},
    {"text_size", false,
     [](AppState& app, std::string_view name, const json& args) -> Result<json> {
       auto step = step_arg(name, args);
       if (!step) return step.failure();
       return text_size_command(app, *step);
     }},
    {"class_status", false,
     [](AppState& app, std::string_view, const json&) -> Result<json> { return class_status(app); }},
    {"start_class", false,
     [](AppState& app, std::string_view name, const json& args) -> Result<json> {
       // Absent and null both mean that the server is not kept on; any other value that is not a
       // boolean is refused, so a text such as "yes" is never read as a choice.
       auto keep = args.find("keep");
       if (keep != args.end() && !keep->is_null() && !keep->is_boolean())
         return arg_error(name, "keep", "expected a boolean");
       // Null gets past the check above, so the type is tested again before the value is read. No
       // port is given, which leaves the choice to start_class.
       return start_class(app, keep != args.end() && keep->is_boolean() && keep->get<bool>());
     }},
    {"stop_class", false,
     [](AppState& app, std::string_view, const json&) -> Result<json> { return stop_class(app); }},
};

// The answer points into the constant table and stays valid for the life of the program; null when
// no row has the name.
const Command* find_command(std::string_view name) {
  for (const Command& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace

// An unknown name answers false, so it takes the same way as most commands and dispatch then
// reports it as not found.
bool runs_inline(std::string_view command) {
  const Command* c = find_command(command);
  return c && c->runs_inline;
}

// The single way in for commands. The arguments are checked before the name, so a list sent to an
// unknown command is answered as invalid args. The bodies run inside catch_all because an
// exception that left this noexcept function would end the process.
Result<json> dispatch(AppState& app, std::string_view command, const json& args) noexcept {
  return catch_all<json>([&]() -> Result<json> {
    // Null arguments stand for an empty object, so a command without arguments can be called with
    // either. The object is static because `a` is a reference: both branches name an existing
    // object, and the arguments are not copied.
    static const json empty = json::object();
    const json& a = args.is_null() ? empty : args;
    if (!a.is_object())
      return Error{"invalid args for command `" + std::string(command) + "`: expected an object",
                   ErrorKind::bad_argument};
    const Command* c = find_command(command);
    if (!c)
      return Error{"command " + std::string(command) + " not found", ErrorKind::bad_argument};
    return c->run(app, command, a);
  });
}

}  // namespace ml
