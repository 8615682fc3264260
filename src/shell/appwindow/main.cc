// mirolanta [--help] [--version]: the application on Windows. Serves the application on
// loopback as browser mode does and shows it in an app window (Edge, else Chrome, else
// the default browser); ends when that window closes, on Ctrl-C in the console it was
// started from, and on log-off and shut-down, through the ordered shutdown. A second
// start on the same data directory asks the running copy to open its window again and
// exits 0.
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/command_line.h"
#include "app/paths.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/path_rules.h"
#include "core/stop_requests.h"
#include "core/utf16.h"
#include "shell/appwindow/app_window.h"
#include "shell/host/host.h"
#include "shell/web/web_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The app window's own browser profile.
constexpr const char* kProfileFolder = "browser";

bool usable(HANDLE handle) {
  return handle && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

// A window program has no console of its own. Started from one it writes there (--help,
// --version, a fatal message) and hears Ctrl-C typed in it; standard handles its parent
// gave it (a pipe, a file) are used as they are. Started from the Start menu it has
// neither: false.
bool reach_parent_console() {
  const bool given = usable(GetStdHandle(STD_ERROR_HANDLE));
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return given;
  if (!given) {
    std::freopen("CONOUT$", "w", stdout);
    std::freopen("CONOUT$", "w", stderr);
  }
  return true;
}

// Without a console, what the program would say on standard error goes to a file that
// is shown in a message box if the program ends without finishing its run: a student who
// clicked the Start menu entry sees why nothing opened.
fs::path error_file;
bool run_finished = false;

void show_unfinished_run() {
  if (error_file.empty()) return;
  std::fflush(stderr);
  auto text = ml::read_whole_file(error_file);
  ml::remove_file(error_file);
  if (run_finished || !text || text->empty()) return;
  MessageBoxW(nullptr, ml::utf16_lossy(*text).c_str(),
              ml::utf16_lossy(ml::kProductName).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

void keep_errors_for_a_message_box() {
  error_file = fs::temp_directory_path() /
               ("mirolanta-" + std::to_string(GetCurrentProcessId()) + ".txt");
  if (!_wfreopen(error_file.c_str(), L"w", stderr)) {
    error_file.clear();
    return;
  }
  std::atexit(show_unfinished_run);
}

std::string registered_program(const wchar_t* name) {
  const std::wstring key = std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + name;
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    wchar_t value[MAX_PATH * 2];
    DWORD size = sizeof value;
    if (RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &size) ==
        ERROR_SUCCESS)
      return ml::utf8_of(value);
  }
  return {};
}

ml::BrowserLaunch browser_for(const std::string& address, const fs::path& data_dir) {
  const ml::BrowserPlaces places = ml::browser_places(
      [](std::string_view name) {
        const wchar_t* value = _wgetenv(ml::utf16_lossy(name).c_str());
        return value ? ml::utf8_of(value) : std::string();
      },
      registered_program(L"msedge.exe"), registered_program(L"chrome.exe"));
  return ml::choose_browser(
      places,
      [](const std::string& program) {
        const DWORD attributes = GetFileAttributesW(ml::utf16_lossy(program).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
      },
      address, ml::utf8_text(data_dir / kProfileFolder));
}

struct Browser {
  HANDLE process = nullptr;  // none: the default browser, which is not ours to watch
  DWORD id = 0;
  Clock::time_point started;
};

// Opens `launch`; a browser that cannot be started gives way to the default browser.
Browser open_browser(const ml::BrowserLaunch& launch, const std::string& address) {
  // The browser is started on the student's behalf: its window may come to the front.
  AllowSetForegroundWindow(ASFW_ANY);
  Browser browser;
  if (!launch.program.empty()) {
    std::wstring line =
        ml::utf16_lossy(ml::windows_command_line(launch.program, launch.arguments));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (CreateProcessW(ml::utf16_lossy(launch.program).c_str(), line.data(), nullptr, nullptr,
                       FALSE, 0, nullptr, nullptr, &startup, &started)) {
      CloseHandle(started.hThread);
      browser.process = started.hProcess;
      browser.id = started.dwProcessId;
      browser.started = Clock::now();
      return browser;
    }
    std::fprintf(stderr, "could not start %s (error %lu); opening the default browser\n",
                 launch.program.c_str(), GetLastError());
  }
  ShellExecuteW(nullptr, L"open", ml::utf16_lossy(address).c_str(), nullptr, nullptr,
                SW_SHOWNORMAL);
  return browser;
}

// Asks the windows of a browser that outlived the program to close, as their close
// button would: the page they show is gone.
void close_browser_windows(DWORD id) {
  EnumWindows(
      [](HWND window, LPARAM id) -> BOOL {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == static_cast<DWORD>(id) && IsWindowVisible(window))
          PostMessageW(window, WM_CLOSE, 0, 0);
        return TRUE;
      },
      static_cast<LPARAM>(id));
}

// One copy per data directory and session: a named mutex that ends with the process,
// however it ends, and an event by which a second start asks the first to open its window
// again. Both live in the session's own namespace, out of other users' reach, and the
// address with its token never leaves the running copy.
struct Copy {
  bool first = false;
  HANDLE show_again = nullptr;
};

Copy claim_copy(const fs::path& data_dir) {
  const std::string key = ml::sha256_hex(ml::path_fold(ml::utf8_text(data_dir))).substr(0, 32);
  const std::string name = "Local\\mirolanta-" + key;
  Copy copy;
  CreateMutexW(nullptr, TRUE, ml::utf16_lossy(name).c_str());
  copy.first = GetLastError() != ERROR_ALREADY_EXISTS;
  copy.show_again =
      CreateEventW(nullptr, FALSE, FALSE, ml::utf16_lossy(name + "-show").c_str());
  return copy;
}

}  // namespace

int main(int argc, char** argv) {
  const bool console = reach_parent_console();
  const ml::CommandLine line = ml::read_command_line(ml::kDesktopProgram, argc, argv);
  if (line.action != ml::CommandLine::Action::kRun)
    return ml::answer_command_line(ml::kDesktopProgram, line);
  if (!console) keep_errors_for_a_message_box();

  fs::path data_dir;
  Copy copy;
  std::shared_ptr<ml::WebServer> web;
  Browser browser;

  ml::ShellAdapter shell;
  shell.start = [&]() -> std::optional<int> {
    ml::hold_stop_requests();
    auto resolved = ml::resolve_data_dir();  // as the host resolved it a moment ago
    if (!resolved) return std::nullopt;
    data_dir = *resolved;
    copy = claim_copy(data_dir);
    if (!copy.first) {
      // The student clicked again: the running copy brings its window back.
      run_finished = true;
      AllowSetForegroundWindow(ASFW_ANY);
      if (copy.show_again) SetEvent(copy.show_again);
      return 0;
    }
    return std::nullopt;
  };
  shell.open = [&](ml::ShellRun& run) -> ml::Status {
    auto opened = ml::open_web(ml::WebOptions{}, run.app);
    if (!opened) return ml::Error{opened.error()};
    web = *opened;
    const std::string& address = ml::web_addresses(*web).app_url;
    // A second start while this one was starting is answered by the window opened now.
    if (copy.show_again) ResetEvent(copy.show_again);
    browser = open_browser(browser_for(address, data_dir), address);
    return ml::ok_status();
  };
  shell.run = [&] {
    auto last_page = Clock::now();
    std::optional<Clock::time_point> browser_ended;
    while (!ml::wait_for_stop_request(500ms)) {
      if (copy.show_again && WaitForSingleObject(copy.show_again, 0) == WAIT_OBJECT_0) {
        const std::string& address = ml::web_addresses(*web).app_url;
        Browser again = open_browser(browser_for(address, data_dir), address);
        // The browser that shows the window hands the address to itself; a new one that
        // stays is the window to watch from now on.
        if (browser.process && WaitForSingleObject(browser.process, 0) == WAIT_TIMEOUT) {
          if (again.process) CloseHandle(again.process);
        } else if (again.process) {
          if (browser.process) CloseHandle(browser.process);
          browser = again;
          browser_ended.reset();
        }
      }
      const auto now = Clock::now();
      ml::WindowWatch watch;
      watch.own_browser = browser.process != nullptr;
      if (watch.own_browser) {
        watch.browser_running = WaitForSingleObject(browser.process, 0) == WAIT_TIMEOUT;
        if (!watch.browser_running && !browser_ended) browser_ended = now;
        const auto ran = (browser_ended ? *browser_ended : now) - browser.started;
        watch.browser_ran = std::chrono::duration_cast<std::chrono::milliseconds>(ran);
      }
      watch.open_streams = ml::open_event_streams(*web);
      if (watch.open_streams > 0) last_page = now;
      watch.since_last_stream = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_page);
      if (ml::window_gone(watch)) return;
    }
  };
  shell.stop_listeners = [&web] { ml::stop_web(*web); };
  shell.finish = [&] {
    if (browser.process) {
      if (WaitForSingleObject(browser.process, 0) == WAIT_TIMEOUT) close_browser_windows(browser.id);
      CloseHandle(browser.process);
    }
  };
  const int status = ml::run_shell(shell);
  run_finished = true;
  return status;
}
