#pragma once
// A mutual-exclusion lock that serves waiters strictly in arrival order.
// Holders may keep it across file and network waits; a ticket queue guarantees
// that nobody is overtaken, so a steady stream of readers cannot starve a writer.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ml {

class FairMutex {
 public:
  void lock() {
    std::unique_lock<std::mutex> l(m_);
    const std::uint64_t ticket = next_++;
    cv_.wait(l, [&] { return serving_ == ticket; });
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> l(m_);
      ++serving_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

}  // namespace ml
