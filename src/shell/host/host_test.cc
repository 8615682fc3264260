/*
 * Drives run_shell through real set-up and shutdown with stub hooks in place of a window, and
 * checks the order of its steps from what the hooks observe. DataHome gives set-up a throwaway
 * directory, and Recorder's hooks write strings that the first test compares whole. The later
 * tests use bare adapters for the cases without pools, with an early exit and with a failed start.
 * Ordering is forced by blocking threads and not by timing, so some wrong shutdown orders would
 * hang the test instead of failing it.
 */
#include "shell/host/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "fixture/platform.h"
#include "fixture/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Points the data directory at a temporary folder for one test.
struct DataHome {
  // Must stay declared before `chosen`, whose initializer calls data() and so reads `dir`.
  fixture::TempDir dir;
  fixture::EnvVar chosen{ml::kDataDirEnv, ml::utf8_text(data())};
  // A subfolder that nothing here creates, so its existence after a run tells whether run_shell
  // touched the data directory.
  fs::path data() const { return dir.path / "data"; }
};

// Every hook of a shell, each noting its turn; the shutdown hooks also note what has
// already stopped when their turn comes.
struct Recorder {
  // Needs no lock: only the hooks append, all on the thread that called run_shell. The pooled
  // command touches just the two atomics.
  std::vector<std::string> turns;
  ml::AppState* app = nullptr;
  std::atomic<bool> pooled_release{false};
  std::atomic<bool> pooled_done{false};

  ml::ShellAdapter adapter() {
    ml::ShellAdapter shell;
    shell.command_threads = 2;
    shell.request_threads = 1;
    shell.pages_origin = "app://pages";
    shell.content_base = "content://base";
    shell.start = [this]() -> std::optional<int> {
      turns.push_back("start");
      return std::nullopt;
    };
    shell.open = [this](ml::ShellRun& run) -> ml::Status {
      app = &run.app;
      turns.push_back("open " + run.app.pages_origin + " " + run.app.content_base +
                      (run.commands && run.requests ? " pools" : " no pools"));
      // A job that runs until it is cancelled, and a command still at work on the pool.
      run.app.job_runner.thread = std::thread([stop = run.app.job_runner.stop.get_token()] {
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
      // Holds a pool thread until stop_after_job releases it. Were the pools ended before that
      // hook, run_shell would wait here forever.
      run.commands->post([this] {
        while (!pooled_release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pooled_done = true;
      });
      return ml::ok_status();
    };
    shell.run = [this] { turns.push_back("run"); };
    shell.stop_listeners = [this] {
      // The request fails whether or not something listens there, so only the error's text tells a
      // stopped client from an ordinary network failure.
      auto got = app->client->get("http://127.0.0.1:9/");
      turns.push_back(std::string("stop_listeners: client ") +
                      (!got && got.error().find(ml::HttpClient::kStoppedByCaller) != std::string::npos
                           ? "stopped"
                           : "running") +
                      ", job " + (app->job_runner.stop.stop_requested() ? "cancelled" : "running"));
    };
    shell.stop_after_job = [this] {
      // A thread that has finished but was not joined is still joinable, so "joined" shows that
      // the shutdown waited for the job.
      turns.push_back(std::string("stop_after_job: job ") +
                      (app->job_runner.thread.joinable() ? "running" : "joined") + ", pool " +
                      (pooled_done ? "done" : "busy"));
      // Set after the note is taken: released earlier, the command could finish first and turn
      // "pool busy" into "pool done" by chance.
      pooled_release = true;
    };
    shell.finish = [this] { turns.push_back(std::string("finish: pool ") + (pooled_done ? "done" : "busy")); };
    return shell;
  }
};

TEST(RunShell, runsTheHooksInTheirOrderAndShutsDownInTheOrderThatLeavesNothingRunning) {
  DataHome home;
  Recorder r;
  EXPECT_EQ(ml::run_shell(r.adapter()), 0);
  EXPECT_EQ(r.turns, (std::vector<std::string>{
                         "start",
                         "open app://pages content://base pools",
                         "run",
                         "stop_listeners: client stopped, job running",
                         "stop_after_job: job joined, pool busy",
                         "finish: pool done",
                     }));
  EXPECT_TRUE(fs::exists(home.data() / ml::kOwnerLockFile));
}

TEST(RunShell, withoutThreadsThereAreNoPoolsAndOnlyTheRequiredHooksAreNeeded) {
  DataHome home;
  // Starts true so that the test also fails if `open` is never called.
  bool pools = true;
  ml::ShellAdapter shell;
  shell.open = [&](ml::ShellRun& run) -> ml::Status {
    pools = run.commands || run.requests;
    return ml::ok_status();
  };
  shell.run = [] {};
  EXPECT_EQ(ml::run_shell(shell), 0);
  EXPECT_FALSE(pools);
}

TEST(RunShell, aStartThatEndsTheProcessLeavesTheDataDirectoryUntouched) {
  DataHome home;
  bool opened = false;
  ml::ShellAdapter shell;
  shell.start = [] { return std::optional<int>(7); };
  shell.open = [&](ml::ShellRun&) -> ml::Status {
    opened = true;
    return ml::ok_status();
  };
  shell.run = [] {};
  EXPECT_EQ(ml::run_shell(shell), 7);
  EXPECT_FALSE(opened);
  EXPECT_FALSE(fs::exists(home.data()));
}

TEST(RunShellDeathTest, startFailuresEndTheProcessWithTheirMessageFirstThingFirst) {
  // This style runs each death statement in a freshly started process, which matters because
  // run_shell starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ml::ShellAdapter refused;
  refused.open = [](ml::ShellRun&) -> ml::Status { return ml::Error{"error while running x: no port"}; };
  // Aborting is not an exit with code 1, so reaching the event loop fails the test.
  refused.run = [] { std::abort(); };
  {
    DataHome home;
    EXPECT_EXIT(ml::run_shell(refused), testing::ExitedWithCode(1), "^error while running x: no port\n$");
  }
  // No data directory: said before the shell's own start runs.
  ml::ShellAdapter started = refused;
  started.start = []() -> std::optional<int> { std::abort(); };
  // Skips only the rest: the refused `open` above has been checked on every platform.
  if (fixture::kWindows) GTEST_SKIP() << "Windows always knows the roaming folder";
  fixture::EnvVar no_choice(ml::kDataDirEnv, std::nullopt);
  fixture::EnvVar no_xdg("XDG_DATA_HOME", std::nullopt);
  fixture::EnvVar relative_home("HOME", "relative");
  EXPECT_EXIT(ml::run_shell(started), testing::ExitedWithCode(1),
              "^no app data dir: neither XDG_DATA_HOME nor HOME names an absolute directory\n$");
}

}  // namespace
