#include "shell/host/host.h"

#include <memory>

#include "app/app.h"
#include "app/class_server.h"
#include "shell/class/class_listener.h"

namespace ml {

int run_shell(const ShellAdapter& shell) {
  SetupOptions options;
  options.pages_origin = shell.pages_origin;
  options.content_base = shell.content_base;
  // Resolved before anything else so that its failure is the first message; set-up
  // itself waits until this process is known to be the application's only one.
  auto data_dir = resolve_data_dir();
  if (!data_dir) fatal(kNoDataDirText + data_dir.error());
  options.data_dir = *data_dir;

  if (shell.start) {
    if (const std::optional<int> ended = shell.start()) return *ended;
  }

  auto app = setup(options);
  if (!app) fatal(app.error());

  std::unique_ptr<WorkerPool> commands, requests;
  if (shell.command_threads > 0) commands = std::make_unique<WorkerPool>(shell.command_threads);
  if (shell.request_threads > 0) requests = std::make_unique<WorkerPool>(shell.request_threads);
  ShellRun run{**app, commands.get(), requests.get()};
  install_class_listener(**app);
  if (auto opened = shell.open(run); !opened) fatal(opened.error());
  start_class_at_launch(**app, shell.class_port);

  shell.run();

  (*app)->client->stop();
  close_class(**app);
  if (shell.stop_listeners) shell.stop_listeners();
  stop_download(**app);
  if (shell.stop_after_job) shell.stop_after_job();
  commands.reset();
  requests.reset();
  if (shell.finish) shell.finish();
  return 0;
}

}  // namespace ml
