#pragma once
// The sequence every shell runs, whatever its platform: the data directory, the
// shell's own start (a display, one copy per session), set-up, the worker pools, the
// shell's transport (bridge, schemes or listeners, window), its event loop, and the
// ordered shutdown. A shell is a folder that fills a ShellAdapter and calls
// run_shell; nothing here knows a window toolkit, a web view or an HTTP server.
#include <functional>
#include <optional>

#include "core/result.h"
#include "core/worker_pool.h"

namespace ml {

struct AppState;
struct SetupOptions;

// What a shell's transport is given once set-up has succeeded. The pools exist only
// when the adapter asked for threads; they end after the job, before the adapter's
// `finish`.
struct ShellRun {
  AppState& app;
  WorkerPool* commands = nullptr;  // command bodies that may wait on locks or the network
  WorkerPool* requests = nullptr;  // content requests, which must not queue behind commands
};

// A shell's hooks, each called once on the thread that called run_shell, in the order
// they are listed. Only `open` and `run` are required.
struct ShellAdapter {
  // Threads of each pool; 0 makes no pool (the shell runs commands on its own threads).
  unsigned command_threads = 0;
  unsigned request_threads = 0;
  // Where the shell serves the pages and the content, when it knows them before set-up.
  const char* pages_origin = "";
  const char* content_base = "";
  // The class server's port when it is to be on from the start whatever the teacher
  // chose (a computer that only serves); -1: as the teacher left it.
  int class_port = -1;
  // After the data directory is known, before set-up: whatever must fail before the
  // data directory is touched (a display), or may end the process without set-up (a
  // copy already running). An exit status ends run_shell with it at once.
  std::function<std::optional<int>()> start;
  // After set-up: the bridge, the schemes or listeners, the window. An error is the
  // complete fatal message.
  std::function<Status(ShellRun&)> open;
  // The event loop: returns when the application is to end.
  std::function<void()> run;
  // The shell's listeners whose threads run commands: stopped once the HTTP client has
  // given up its requests, before the job is cancelled.
  std::function<void()> stop_listeners;
  // What serves files alone (a media address): stopped after the job, before the pools.
  std::function<void()> stop_after_job;
  // Last, once the pools have ended.
  std::function<void()> finish;
};

// Runs the application with `shell` and answers the process's exit status. Start-up
// failures end the process with their message on standard error ("no app data dir: …"
// first, then the shell's own, then set-up's, then `open`'s) and a non-zero status.
//
// The shutdown is ordered so that nothing runs on the application state when it is
// destroyed: the client's requests end at once (a command still reading a catalogue
// would otherwise hold up what follows until its time limit), the listeners that run
// commands stop and their handlers finish, the job is cancelled and its thread joined,
// the media address stops, and the pools finish the commands and content requests
// they hold (each bounded by its own time limit). The library state is only ever
// replaced by a rename, so a job stopped mid-way leaves it whole.
int run_shell(const ShellAdapter& shell);

}  // namespace ml
