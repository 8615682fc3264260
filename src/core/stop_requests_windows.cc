#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/stop_requests.h"

namespace ml {

namespace {

std::mutex stop_mutex;
std::condition_variable stop_signal;
bool stop_requested = false;

void request_stop() {
  {
    std::lock_guard lock(stop_mutex);
    stop_requested = true;
  }
  stop_signal.notify_all();
}

// Runs on a thread the system starts for the event. For a close, log-off or shut-down the
// process ends as soon as this returns, so it does not: main's return ends the process,
// and with it this thread, once the shutdown is done (the system allows some seconds).
BOOL WINAPI on_console_event(DWORD event) {
  request_stop();
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  Sleep(INFINITE);
  return TRUE;
}

// A console program that has loaded the window libraries is not sent log-off and
// shut-down as console events; a hidden top-level window receives them as messages.
LRESULT CALLBACK on_session_message(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_QUERYENDSESSION) return TRUE;
  if (message == WM_ENDSESSION && w) {
    // Windows ends the process when this returns: hold it until main has returned.
    request_stop();
    Sleep(INFINITE);
    return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

void watch_session_end() {
  WNDCLASSW kind{};
  kind.lpfnWndProc = on_session_message;
  kind.hInstance = GetModuleHandleW(nullptr);
  kind.lpszClassName = L"mirolanta-session-watch";
  if (!RegisterClassW(&kind)) return;
  HWND window = CreateWindowExW(0, kind.lpszClassName, L"", 0, 0, 0, 0, 0, nullptr, nullptr,
                                kind.hInstance, nullptr);
  if (!window) return;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

}  // namespace

void hold_stop_requests() {
  SetConsoleCtrlHandler(on_console_event, TRUE);
  std::thread(watch_session_end).detach();
}

void wait_for_stop_request() {
  std::unique_lock lock(stop_mutex);
  stop_signal.wait(lock, [] { return stop_requested; });
}

bool wait_for_stop_request(std::chrono::milliseconds limit) {
  std::unique_lock lock(stop_mutex);
  return stop_signal.wait_for(lock, limit, [] { return stop_requested; });
}

}  // namespace ml
