/*
 * Checks the browser choice, the quoting and the end-of-window rule with made-up inputs, so no
 * browser is started and no disk is read. A map answers for the folder variables and a set of
 * paths for the installed files. Most tests walk a table of cases, with SCOPED_TRACE naming the
 * failing row.
 */
#include "shell/appwindow/app_window.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace ml {
namespace {

using namespace std::chrono_literals;

const std::string kAddress = "http://127.0.0.1:5100/index.html?token=ab";
const std::string kProfile = "C:\\Users\\Rina\\AppData\\Roaming\\mirolanta\\browser";

// A name missing from the map answers "", which is how an unset variable looks to browser_places.
// Capturing by reference works because the callback is only called before browser_places returns.
BrowserPlaces places_on(const std::map<std::string, std::string>& variables,
                        const std::string& edge = "", const std::string& chrome = "") {
  return browser_places(
      [&](std::string_view name) {
        auto it = variables.find(std::string(name));
        return it == variables.end() ? std::string() : it->second;
      },
      edge, chrome);
}

const std::map<std::string, std::string> kWindows = {
    {"ProgramFiles", "C:\\Program Files"},
    {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
    {"LocalAppData", "C:\\Users\\Rina\\AppData\\Local"}};

TEST(ChooseBrowser, EdgeThenChromeInAppModeElseTheDefaultBrowser) {
  const std::string edge = "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe";
  const std::string user_edge = "C:\\Users\\Rina\\AppData\\Local\\Microsoft\\Edge\\Application\\msedge.exe";
  const std::string chrome = "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";
  const std::string registered = "D:\\Apps\\Edge\\msedge.exe";
  struct Case {
    const char* what;
    std::string registered_edge;
    // The only paths the exists callback says yes to; everything else listed counts as missing.
    std::set<std::string> installed;
    std::string chosen;
  } cases[] = {
      {"Edge where Windows puts it", "", {edge, chrome}, edge},
      {"Edge installed for one user", "", {user_edge, chrome}, user_edge},
      {"the registered Edge first", registered, {registered, edge}, registered},
      {"a registered Edge that is gone", registered, {edge}, edge},
      {"Chrome without Edge", "", {chrome}, chrome},
      {"neither", "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Paths are compared as exact strings, so the installed set must spell them just as
    // browser_places builds them.
    const auto launch = choose_browser(
        places_on(kWindows, c.registered_edge),
        [&](const std::string& p) { return c.installed.count(p) > 0; }, kAddress, kProfile);
    EXPECT_EQ(launch.program, c.chosen);
    if (c.chosen.empty()) {
      EXPECT_EQ(launch.arguments, std::vector<std::string>{kAddress});
    } else {
      EXPECT_EQ(launch.arguments,
                (std::vector<std::string>{"--app=" + kAddress, "--user-data-dir=" + kProfile,
                                          "--no-first-run", "--no-default-browser-check"}));
    }
  }
}

TEST(ChooseBrowser, UnsetFolderVariablesAreSkipped) {
  // Two variables are unset and the third ends in a backslash, so each list must hold exactly one
  // path, without a doubled separator.
  const auto places = places_on({{"LocalAppData", "C:\\L\\"}});
  EXPECT_EQ(places.edge, std::vector<std::string>{"C:\\L\\Microsoft\\Edge\\Application\\msedge.exe"});
  EXPECT_EQ(places.chrome, std::vector<std::string>{"C:\\L\\Google\\Chrome\\Application\\chrome.exe"});
}

TEST(WindowsCommandLine, EveryArgumentArrivesAsItWasGiven) {
  const std::string program = "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe";
  // In the row with a backslash before a quote, the one backslash becomes 2 * 1 + 1 = 3, then the
  // quote follows. The row ending in a backslash gets two before the closing quote, which would
  // otherwise be read as escaped.
  struct Case {
    std::string arg;
    std::string quoted;
  } cases[] = {
      {"--app=http://127.0.0.1:1/index.html?token=ab", "--app=http://127.0.0.1:1/index.html?token=ab"},
      {"--user-data-dir=C:\\Users\\Rina Das\\mirolanta\\browser",
       "\"--user-data-dir=C:\\Users\\Rina Das\\mirolanta\\browser\""},
      {"C:\\with space\\", "\"C:\\with space\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"", "\"\""},
      {"বই ৬", "\"বই ৬\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(windows_command_line(program, {c.arg}), "\"" + program + "\" " + c.quoted);
  }
}

TEST(WindowGone, ItsOwnBrowserEndingEndsItUnlessTheWindowLivesElsewhere) {
  struct Case {
    const char* what;
    // Values follow the field order of WindowWatch: own_browser, browser_running, browser_ran,
    // open_streams, since_last_stream. Reordering the fields would change what the rows mean. A
    // run of 40 s is past kHandOffTime, so the window is gone even with one stream open, while 1 s
    // leaves the decision to the streams. Rows with exactly kNoPageTime pin the limit as
    // inclusive.
    WindowWatch watch;
    bool gone;
  } cases[] = {
      {"its browser still shows the window", {true, true, 0ms, 0, 10min}, false},
      {"its browser was closed", {true, false, 40s, 1, 0ms}, true},
      {"handed to a running browser, page connected", {true, false, 1s, 1, 0ms}, false},
      {"handed over, no page for a while", {true, false, 1s, 0, kNoPageTime}, true},
      {"default browser, page connected", {false, false, 0ms, 1, 0ms}, false},
      {"default browser, page reloading", {false, false, 0ms, 0, 3s}, false},
      {"default browser, tab closed", {false, false, 0ms, 0, kNoPageTime}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(window_gone(c.watch), c.gone);
  }
}

}  // namespace
}  // namespace ml
