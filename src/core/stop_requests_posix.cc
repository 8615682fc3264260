/*
 * Receives SIGINT and SIGTERM by waiting for them, with no handler; blocking them first keeps an
 * early one pending until a wait collects it.
 */
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include "core/stop_requests.h"

namespace ml {

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void hold_stop_requests() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void wait_for_stop_request() {
  const sigset_t set = stop_signals();
  int signal_number = 0;
  sigwait(&set, &signal_number);
}

bool wait_for_stop_request(std::chrono::milliseconds limit) {
  const sigset_t set = stop_signals();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  // 1500 ms becomes 1 second and 500,000,000 ns, as the nanosecond field must stay below one
  // second.
  timespec wait{static_cast<time_t>(seconds.count()),
                static_cast<long>((limit - seconds).count() * 1000000)};
  // A timeout gives -1, hence false.
  return sigtimedwait(&set, nullptr, &wait) > 0;
}

}  // namespace ml
