// Planning: what the server lists, against what the site directory already holds.
#include "download/planner.h"

#include <mutex>

#include "core/files.h"
#include "core/http.h"
#include "core/origin.h"
#include "core/path_rules.h"
#include "core/url.h"

namespace ml {

namespace {

constexpr const char* kSharedLabel = "সাধারণ ফাইল";
constexpr const char* kExternalLabel = "লাইব্রেরি ও ফন্ট";
constexpr const char* kChapterSeparator = " — ";
constexpr const char* kNoSuchBook = ": বইটি সার্ভারে নেই";

// The URL of a path the origin's documents name. '%', '?' and '#' are encoded, and the
// wire form encodes what a URL may not carry (a space, say): a listed path is a file's
// name, and a server or a folder decodes the URL back to that very name. So "a#b" is
// not cut at a fragment, "50%" is no broken escape, and "%2F" or "%2e" stay those
// characters rather than becoming a separator or a dot that leads out of the folder.
std::string at_origin(const Snapshot& s, std::string_view path) {
  static constexpr ByteSet kKept = bytes_between(0, 255) - bytes_of("%?#");
  return s.origin + "/" + percent_encode(path, kKept);
}

// False when two different paths the plan installs differ only in case: on a system
// that ignores case they would be one file, each written over the other and deleted
// with the other, so the plan is refused as one with a path that leads outside is.
bool one_file_each(const JobPlan& jp) {
  std::map<std::string, std::string> by_fold;  // folded path -> the path first listed
  const auto admit = [&](const std::string& path) {
    const auto [it, inserted] = by_fold.emplace(path_fold(path), path);
    return inserted || it->second == path;
  };
  for (const FileEntry& f : jp.shared_files)
    if (!admit(f.path)) return false;
  for (const auto& [url, entry] : jp.new_ext)
    if (auto local = ext_local_path(url); local && !admit(*local)) return false;
  for (const PlannedBook& pb : jp.books) {
    if (pb.files.cover && !admit(pb.files.cover->path)) return false;
    for (const ManifestChapter& chapter : jp.book(pb).chapters) {
      if (jp.chapter_filter && !jp.chapter_filter->count(chapter.key)) continue;
      if (const std::vector<ListedFile>* list = chapter_files(pb.files, chapter.key))
        for (const ListedFile& f : *list)
          if (!admit(f.path)) return false;
    }
  }
  return true;
}

}  // namespace

std::vector<FileEntry> installed_files(const std::vector<ListedFile>& listed) {
  std::vector<FileEntry> out;
  out.reserve(listed.size());
  for (const ListedFile& f : listed) out.push_back(FileEntry{f.path, f.size, f.hash});
  return out;
}

std::string file_root_of(const std::string& origin) {
  return is_file_url(origin) ? request_url(origin) + "/" : std::string();
}

Snapshot take_snapshot(const LibraryContext& library, const Plan& plan) {
  Snapshot s;
  const LibraryRecord record = current_library(library);
  const Local& lib = *record;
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
                        std::stop_token stop, const std::string& file_root) {
  RequestOptions opts;
  opts.file_root = file_root;
  opts.idle_timeout = std::chrono::seconds(60);  // a silent server fails instead of hanging
  opts.max_body = kMaxDocumentBytes;
  const auto started = std::chrono::steady_clock::now();
  return read_json_document(client, url, opts, [&] {
    return !(stop.stop_requested() &&
             std::chrono::steady_clock::now() - started >= kDocumentPatience);
  });
}

Result<JobPlan> make_plan(const JobContext& job, const Snapshot& snapshot, const Plan& plan) {
  HttpClient& client = *job.client;
  const std::filesystem::path& site = job.library.site_dir;
  JobPlan jp;
  std::set<std::string> seen;

  auto add_task = [&](FileTask task) {
    if (!seen.insert(task.path).second) return;
    jp.total += task.size;
    jp.tasks.push_back(std::move(task));
  };
  // Recorded with the same hash and still there: trusted without reading it.
  auto present = [&](const ListedFile& e) {
    auto it = snapshot.have.find(e.path);
    if (it != snapshot.have.end() && it->second == e.hash && exists_in_site(site, e.path))
      return true;
    return verify_file(site, e.path, e.size, e.hash);
  };
  auto content_task = [&](const ListedFile& e, std::string label) {
    return FileTask{at_origin(snapshot, e.path), e.path, std::move(label), e.hash, e.size, false};
  };

  auto manifest = fetch_json(client, at_origin(snapshot, kManifestDocument), job.stop,
                             snapshot.file_root);
  if (!manifest) return manifest.failure();
  jp.manifest = read_manifest(*manifest);
  auto shared_doc = fetch_json(client, at_origin(snapshot, kSharedDocument), job.stop,
                               snapshot.file_root);
  if (!shared_doc) return shared_doc.failure();
  const SharedList shared = read_shared_list(*shared_doc);

  jp.shared_files = installed_files(shared.files);
  for (const ListedFile& e : shared.files)
    if (!seen.count(e.path) && !present(e)) add_task(content_task(e, kSharedLabel));

  // A folder made by an export says that it holds its external files itself, so a
  // computer without internet that takes it as its content server finds them there.
  const bool ext_from_origin = snapshot.from_source || shared.ext_at_origin;
  for (const auto& [url, listed] : shared.ext) {
    auto local = ext_local_path(url);
    if (!local) continue;
    ExtEntry entry{listed.size, listed.hash};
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

  if (plan.chapters) jp.chapter_filter.emplace(plan.chapters->begin(), plan.chapters->end());

  for (const std::string& id : plan.books) {
    const auto place = find_book(jp.manifest, id);
    const auto document = book_document(id);
    if (!place || !document) return Error{id + kNoSuchBook, ErrorKind::not_found};
    PlannedBook pb{place->class_index, place->book_index, {}};
    auto files = fetch_json(client, at_origin(snapshot, *document), job.stop, snapshot.file_root);
    if (!files) return files.failure();
    pb.files = read_book_files(*files);
    const ManifestBook& book = jp.book(pb);
    const std::string& title = book.title;

    if (const auto& cover = pb.files.cover;
        cover && !seen.count(cover->path) && !verify_file(site, cover->path, cover->size, cover->hash))
      add_task(content_task(*cover, title));

    for (const ManifestChapter& chapter : book.chapters) {
      if (jp.chapter_filter && !jp.chapter_filter->count(chapter.key)) continue;
      const std::vector<ListedFile>* list = chapter_files(pb.files, chapter.key);
      if (!list) continue;
      const std::string label = title + kChapterSeparator + chapter.title;
      for (const ListedFile& e : *list)
        if (!seen.count(e.path) && !present(e)) add_task(content_task(e, label));
    }
    jp.books.push_back(std::move(pb));
  }
  // A path that leads outside, or that some system cannot hold, fails the plan before
  // its first file is written, wherever in the lists it stands.
  for (const FileTask& t : jp.tasks)
    if (!is_confined_relative_path(t.path)) return Error{kBadPathText, ErrorKind::bad_path};
  if (!one_file_each(jp)) return Error{kBadPathText, ErrorKind::bad_path};
  return jp;
}

}  // namespace ml
