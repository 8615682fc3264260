// Planning: what the server lists, against what the site directory already holds.
#include "download/planner.h"

#include <mutex>

#include "catalogue/catalogue.h"
#include "core/files.h"
#include "core/http.h"
#include "core/origin.h"
#include "core/url.h"

namespace ml {

namespace {

constexpr const char* kSharedLabel = "সাধারণ ফাইল";
constexpr const char* kExternalLabel = "লাইব্রেরি ও ফন্ট";
constexpr const char* kChapterSeparator = " — ";
constexpr const char* kNoSuchBook = ": বইটি সার্ভারে নেই";

// The URL of a path the origin's documents name. Below a folder, '%', '?' and '#' are
// encoded as well: a file URL is decoded before the file is opened, so "%2F" or "%2e"
// in a listed path must stay those very characters and never become a separator or a
// dot that leads out of the folder.
std::string at_origin(const Snapshot& s, std::string_view path) {
  static constexpr ByteSet kKept = bytes_between(0, 255) - bytes_of("%?#");
  std::string url = s.origin + "/";
  if (s.file_root.empty()) return url.append(path);
  return url + percent_encode(path, kKept);
}

}  // namespace

std::optional<FileEntry> read_file_entry(const Json& v) {
  if (!v.is_array() || v.size() < 3 || !v[0].is_string() || !v[1].is_number_unsigned() ||
      !v[2].is_string())
    return std::nullopt;
  return FileEntry{v[0].get<std::string>(), v[1].get<std::uint64_t>(), v[2].get<std::string>()};
}

std::vector<FileEntry> read_file_list(const Json& v) {
  std::vector<FileEntry> out;
  if (!v.is_array()) return out;
  for (const Json& e : v)
    if (auto entry = read_file_entry(e)) out.push_back(std::move(*entry));
  return out;
}

std::string file_root_of(const std::string& origin) {
  return is_file_url(origin) ? request_url(origin) + "/" : std::string();
}

Snapshot take_snapshot(const LibraryContext& library, const Plan& plan) {
  Snapshot s;
  std::lock_guard<FairMutex> hold(library.lock);
  const Local& lib = library.local;
  for (const FileEntry& f : lib.shared_files) s.have[f.path] = f.hash;
  for (const auto& [id, book] : lib.books)
    for (const auto& [key, chapter] : book.chapters)
      for (const FileEntry& f : chapter.files) s.have[f.path] = f.hash;
  s.previous_ext = lib.ext;
  s.origin = plan.origin.value_or(server_origin());
  if (plan.origin) {
    s.file_root = file_root_of(*plan.origin);
    s.from_source = true;
  }
  return s;
}

Result<Json> read_json_document(HttpClient& client, const std::string& url,
                                const RequestOptions& opts,
                                const std::function<bool()>& keep_going) {
  std::string body;
  auto response = client.get_streamed(
      request_url(url), opts,
      [&](std::string_view piece) {
        body.append(piece);
        return keep_going();
      },
      keep_going);
  if (!response) {
    if (response.kind() == ErrorKind::cancelled) return Error{kCancelledText, ErrorKind::cancelled};
    return Error{url + ": " + response.error(), response.kind()};
  }
  if (response->status < 200 || response->status > 299)
    return Error{url + ": " + std::to_string(response->status) + " " + response->reason,
                 status_kind(response->status)};
  auto parsed = parse_json_document(body);
  if (!parsed) return Error{url + ": " + parsed.error(), parsed.kind()};
  return std::move(*parsed);
}

Result<Json> fetch_json(HttpClient& client, const std::string& url,
                        const std::atomic<bool>* cancel, const std::string& file_root) {
  RequestOptions opts;
  opts.file_root = file_root;
  opts.idle_timeout = std::chrono::seconds(60);  // a silent server fails instead of hanging
  opts.max_body = kMaxDocumentBytes;
  const auto started = std::chrono::steady_clock::now();
  return read_json_document(client, url, opts, [&] {
    return !(cancel && cancel->load() &&
             std::chrono::steady_clock::now() - started >= kDocumentPatience);
  });
}

Result<JobPlan> make_plan(const JobContext& job, const Snapshot& snapshot, const Plan& plan) {
  HttpClient& client = *job.client;
  const std::filesystem::path& site = job.library.site_dir;
  const std::string& origin = snapshot.origin;
  JobPlan jp;
  std::set<std::string> seen;

  auto add_task = [&](FileTask task) {
    if (!seen.insert(task.path).second) return;
    jp.total += task.size;
    jp.tasks.push_back(std::move(task));
  };
  // Recorded with the same hash and still there: trusted without reading it.
  auto present = [&](const FileEntry& e) {
    auto it = snapshot.have.find(e.path);
    if (it != snapshot.have.end() && it->second == e.hash && exists_in_site(site, e.path))
      return true;
    return verify_file(site, e.path, e.size, e.hash);
  };
  auto content_task = [&](const FileEntry& e, std::string label) {
    return FileTask{at_origin(snapshot, e.path), e.path, std::move(label), e.hash, e.size, false};
  };

  auto manifest = fetch_json(client, origin + kManifestPath, &job.cancel, snapshot.file_root);
  if (!manifest) return manifest.failure();
  jp.manifest = read_manifest(*manifest);
  auto shared = fetch_json(client, origin + "/desktop/shared.json", &job.cancel, snapshot.file_root);
  if (!shared) return shared.failure();

  if (const Json* files = member(*shared, "files")) jp.shared_files = read_file_list(*files);
  for (const FileEntry& e : jp.shared_files)
    if (!seen.count(e.path) && !present(e)) add_task(content_task(e, kSharedLabel));

  // A folder made by an export says that it holds its external files itself, so a
  // computer without internet that takes it as its content server finds them there.
  const Json* here = member(*shared, kExtAtOriginKey);
  const bool ext_from_origin = snapshot.from_source || (here && *here == true);
  if (const Json* ext = member(*shared, "ext"); ext && ext->is_object()) {
    std::map<std::string, const Json*> by_url;  // ascending byte order of the URLs
    for (auto it = ext->begin(); it != ext->end(); ++it) by_url[it.key()] = &it.value();
    for (const auto& [url, value] : by_url) {
      auto local = ext_local_path(url);
      if (!local) continue;
      ExtEntry entry;
      if (value->is_array()) {
        if (!value->empty() && (*value)[0].is_number_unsigned())
          entry.size = (*value)[0].get<std::uint64_t>();
        if (value->size() > 1 && (*value)[1].is_string()) entry.hash = (*value)[1].get<std::string>();
      }
      auto prev = snapshot.previous_ext.find(url);
      const bool is_present =
          (prev != snapshot.previous_ext.end() && prev->second.hash == entry.hash &&
           exists_in_site(site, *local)) ||
          verify_file(site, *local, entry.size, entry.hash);
      // A source holds its own checked copy at the same site path: fetched from there,
      // never from the original address, and held to its hash like any other file.
      if (!is_present && ext_from_origin)
        add_task(FileTask{at_origin(snapshot, *local), *local, kExternalLabel, entry.hash, entry.size,
                          false});
      else if (!is_present)
        add_task(FileTask{url, *local, kExternalLabel, entry.hash, entry.size, true});
      jp.new_ext[url] = std::move(entry);
    }
  }

  if (plan.chapters) jp.chapter_filter.emplace(plan.chapters->begin(), plan.chapters->end());

  for (const std::string& id : plan.books) {
    const auto place = find_book(jp.manifest, id);
    if (!place || !is_safe_path_segment(id)) return Error{id + kNoSuchBook, ErrorKind::not_found};
    PlannedBook pb{place->class_index, place->book_index, {}};
    auto files = fetch_json(client, at_origin(snapshot, "desktop/books/" + id + ".json"), &job.cancel,
                            snapshot.file_root);
    if (!files) return files.failure();
    pb.files = std::move(*files);
    const ManifestBook& book = jp.book(pb);
    const std::string& title = book.title;

    if (const Json* cover = member(pb.files, "cover")) {
      auto entry = read_file_entry(*cover);
      if (entry && !seen.count(entry->path) &&
          !verify_file(site, entry->path, entry->size, entry->hash))
        add_task(content_task(*entry, title));
    }

    const Json* chapter_files = member(pb.files, "chapters");
    for (const ManifestChapter& chapter : book.chapters) {
      if (jp.chapter_filter && !jp.chapter_filter->count(chapter.key)) continue;
      const Json* list = chapter_files ? member(*chapter_files, chapter.key) : nullptr;
      if (!list) continue;
      const std::string label = title + kChapterSeparator + chapter.title;
      for (const FileEntry& e : read_file_list(*list))
        if (!seen.count(e.path) && !present(e)) add_task(content_task(e, label));
    }
    jp.books.push_back(std::move(pb));
  }
  return jp;
}

}  // namespace ml
