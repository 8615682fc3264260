#pragma once
// A watch that keeps a test of named pipes from hanging the suite.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/app_state.h"

namespace ml::hardening {

// Keeps a regression from hanging the suite: past `limit`, the job is cancelled and each
// named pipe gets a reader, kept and drained, and now and then a writer that leaves at
// once, so an open or a read stuck on one returns and the test fails instead of waiting
// for ever.
class PipeGuard {
 public:
  PipeGuard(AppState& app, std::vector<std::filesystem::path> pipes, std::chrono::milliseconds limit)
      : app_(app), pipes_(std::move(pipes)), thread_([this, limit] { watch(limit); }) {}
  ~PipeGuard() {
    {
      std::lock_guard<std::mutex> l(m_);
      over_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool fired() const { return fired_.load(); }

 private:
  void watch(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(m_);
    if (cv_.wait_for(l, limit, [&] { return over_; })) return;
    fired_ = true;
    cancel_download(app_);
    std::vector<int> ends;
    for (const std::filesystem::path& p : pipes_)
      if (const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK); fd >= 0) ends.push_back(fd);
    char buf[65536];
    while (!cv_.wait_for(l, std::chrono::milliseconds(20), [&] { return over_; })) {
      for (const int fd : ends)
        while (::read(fd, buf, sizeof buf) > 0) {
        }
      for (const std::filesystem::path& p : pipes_)
        if (const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
    }
    for (const int fd : ends) ::close(fd);
  }
  AppState& app_;
  std::vector<std::filesystem::path> pipes_;
  std::mutex m_;
  std::condition_variable cv_;
  bool over_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

}  // namespace ml::hardening
