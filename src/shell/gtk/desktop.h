#pragma once
// The desktop window: one WebKitGTK web view that shows the embedded pages at the
// pages origin and the downloaded site through the `mirolanta` scheme.
#include <string>

namespace ml {

// Where the desktop window serves each kind of page.
inline constexpr const char* kDesktopPagesScheme = "mirolanta-app";
inline constexpr const char* kDesktopPagesOrigin = "mirolanta-app://localhost";
inline constexpr const char* kDesktopContentBase = "mirolanta://localhost";

// Runs the whole desktop application: set-up, GTK, the main window, the event loop.
// `start_url` empty means the shell page; a test may open another page of either
// origin, and may give `after_load_script`, evaluated once in the first page that
// finishes loading. Fatal start-up failures end the process with their message.
// When the application already runs in this session, asks that process to bring its
// window to the front and returns 0 without touching the data directory; otherwise
// ends the process once the window is closed.
int run_desktop(const std::string& start_url, const std::string& after_load_script = "");

}  // namespace ml
