#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "app/app.h"
#include "app/recovery.h"
#include "core/files.h"
#include "download/pending.h"

namespace ml {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(1);
}

Result<std::unique_ptr<AppState>> setup(const SetupOptions& options) {
  const std::string failed = std::string("error while running ") + kProductName + ": ";
  std::filesystem::path data_dir;
  if (options.data_dir) {
    data_dir = *options.data_dir;
  } else {
    auto resolved = resolve_data_dir();
    if (!resolved) return Error{kNoDataDirText + resolved.error()};
    data_dir = *resolved;
  }

  auto app = std::make_unique<AppState>();
  app->data_dir = data_dir;
  app->site_dir = data_dir / "site";
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return Error{failed + ec.message(), ErrorKind::storage};
  // The lock comes before the library is read: two owners would each load, download
  // and save their own copy of it, and the later save would drop the other's books.
  auto lock = try_lock_file(data_dir / kOwnerLockFile);
  if (!lock) return Error{failed + lock.error(), ErrorKind::storage};
  if (!*lock)
    return Error{failed + "another copy of " + kProductName + " is using the data directory " +
                     data_dir.string(),
                 ErrorKind::busy};
  app->owner_lock = std::move(**lock);

  std::filesystem::create_directories(app->site_dir, ec);
  if (ec) return Error{failed + ec.message(), ErrorKind::storage};

  // None of these files can stop a start: a damaged one is kept aside and reads as
  // none, and a damaged library comes back from its previous copy and the site.
  LibraryLoad load = load_library_state(data_dir);
  app->library = std::make_shared<const Local>(std::move(load.local));
  recover_library(*app, load);
  forget_unlisted_chapters(*app, load);
  app->reading = load_reading(data_dir, *app->library);
  app->settings = load_settings(data_dir);
  // A damaged kept plan is set aside, and said, now rather than at the page's first look.
  (void)load_pending(data_dir);

  auto client = HttpClient::create(options.client);
  if (!client) return Error{failed + client.error()};
  app->client = std::move(*client);
  app->pages_origin = options.pages_origin;
  app->content_base = options.content_base;
  return app;
}

}  // namespace ml
