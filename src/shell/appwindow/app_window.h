#pragma once
// The application window on Windows: the browser mode's pages shown by a browser in app
// mode (a window of its own, without tabs or an address bar) with a profile kept in the
// data directory, so that it shares nothing with the student's own browsing and leaves
// no tabs behind. What is chosen and what it is asked to open is decided here, without
// touching the system, so that it can be checked anywhere.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ml {

// Where the browsers may be installed, most likely first: what the system registers
// for each program, then the usual install folders for all users and for one user.
struct BrowserPlaces {
  std::vector<std::string> edge;
  std::vector<std::string> chrome;
};

// The install folders under the system's folder variables (ProgramFiles,
// ProgramFiles(x86), LocalAppData) as `variable` answers them; unset ones are skipped.
// `registered_edge` and `registered_chrome` (what the system's App Paths name, or "")
// come first.
BrowserPlaces browser_places(const std::function<std::string(std::string_view)>& variable,
                             const std::string& registered_edge,
                             const std::string& registered_chrome);

struct BrowserLaunch {
  // "" when no browser was found: the address goes to the default browser, which
  // opens it in a tab of its own.
  std::string program;
  std::vector<std::string> arguments;  // after the program
};

// Edge in app mode, else Chrome the same way, else the default browser. `exists` tells
// whether a program file is there. The profile keeps its own first-run and default-browser
// questions off the student's screen.
BrowserLaunch choose_browser(const BrowserPlaces& places,
                             const std::function<bool(const std::string&)>& exists,
                             const std::string& address, const std::string& profile);

// The command line that hands `program` and `arguments` to a Windows program exactly
// (the quoting its runtime undoes): spaces and quotes survive, backslashes before a
// quote are doubled.
std::string windows_command_line(const std::string& program,
                                 const std::vector<std::string>& arguments);

// What the running program knows about the window it opened, checked now and then.
struct WindowWatch {
  bool own_browser = false;      // the browser process it started is one it can watch
  bool browser_running = false;  // that process has not ended
  // How long that process ran before it ended: a browser that hands the address to a
  // copy of itself already running ends at once, and its window lives on elsewhere.
  std::chrono::milliseconds browser_ran{0};
  std::size_t open_streams = 0;  // pages connected now
  std::chrono::milliseconds since_last_stream{0};  // since one was last seen, or the start
};

// A browser that ran this long and then ended was the window itself.
inline constexpr std::chrono::seconds kHandOffTime{5};
// Without a window to watch, the program ends once no page has been connected this long
// (a reload or a slow start stays well inside it).
inline constexpr std::chrono::seconds kNoPageTime{30};

// Whether the application window is gone, so that the program ends: its own browser ended
// after it had shown the window, or, when there is none to watch, no page has been
// connected for kNoPageTime.
bool window_gone(const WindowWatch& watch);

}  // namespace ml
