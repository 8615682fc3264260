/*
 * Works out which browser to start, how its command line is quoted and when its window counts as
 * gone. The path lists from browser_places feed choose_browser, whose program and arguments are in
 * the form windows_command_line takes. Folder lookups and file checks come in as callbacks, and
 * window_gone judges only the snapshot it is handed. Nothing is kept between calls.
 */
#include "shell/appwindow/app_window.h"

namespace ml {

namespace {

// The separator is added only when missing, so "C:\L" and "C:\L\" give the same path. A path
// already listed keeps its earlier place; the comparison is exact, including case.
void add_under(std::vector<std::string>& to, const std::string& folder, std::string_view rest) {
  if (folder.empty()) return;
  std::string path = folder;
  if (path.back() != '\\') path += '\\';
  path += rest;
  for (const auto& seen : to)
    if (seen == path) return;
  to.push_back(std::move(path));
}

}  // namespace

BrowserPlaces browser_places(const std::function<std::string(std::string_view)>& variable,
                             const std::string& registered_edge,
                             const std::string& registered_chrome) {
  const std::string program_files_x86 = variable("ProgramFiles(x86)");
  const std::string program_files = variable("ProgramFiles");
  const std::string local = variable("LocalAppData");
  BrowserPlaces places;
  if (!registered_edge.empty()) places.edge.push_back(registered_edge);
  for (const auto& folder : {program_files_x86, program_files, local})
    add_under(places.edge, folder, "Microsoft\\Edge\\Application\\msedge.exe");
  if (!registered_chrome.empty()) places.chrome.push_back(registered_chrome);
  // Order is priority, since choose_browser takes the first path that exists: Chrome tries
  // ProgramFiles first, Edge the x86 folder.
  for (const auto& folder : {program_files, program_files_x86, local})
    add_under(places.chrome, folder, "Google\\Chrome\\Application\\chrome.exe");
  return places;
}

BrowserLaunch choose_browser(const BrowserPlaces& places,
                             const std::function<bool(const std::string&)>& exists,
                             const std::string& address, const std::string& profile) {
  for (const auto* list : {&places.edge, &places.chrome})
    for (const auto& program : *list)
      if (exists(program))
        return {program,
                {"--app=" + address, "--user-data-dir=" + profile, "--no-first-run",
                 "--no-default-browser-check"}};
  return {"", {address}};
}

std::string windows_command_line(const std::string& program,
                                 const std::vector<std::string>& arguments) {
  std::string line;
  auto add = [&line](const std::string& arg) {
    if (!line.empty()) line += ' ';
    // An empty argument needs quotes too, or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
      return;
    }
    line += '"';
    std::size_t slashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      // Backslashes count double only before a quote; the quote itself is escaped.
      line.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
      slashes = 0;
      line += c;
    }
    line.append(slashes * 2, '\\');  // before the closing quote
    line += '"';
  };
  // The program's own name is read up to its closing quote, without escapes.
  line += '"' + program + '"';
  for (const auto& arg : arguments) add(arg);
  return line;
}

bool window_gone(const WindowWatch& watch) {
  if (watch.own_browser) {
    if (watch.browser_running) return false;
    // A shorter run falls through to the page test: after 1 s with one page connected, the window
    // still counts as open.
    if (watch.browser_ran >= kHandOffTime) return true;
  }
  return watch.open_streams == 0 && watch.since_last_stream >= kNoPageTime;
}

}  // namespace ml
