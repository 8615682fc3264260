// A stand-in for a browser, put where the real one is installed: it records each command
// line it was started with (one per line, UTF-8) in the file $FAKE_BROWSER_LOG and keeps
// its "window" open until the file "$FAKE_BROWSER_LOG.close" appears. A second start with
// the same profile hands over to the first and ends at once, as a real browser does.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "core/utf16.h"

namespace {

// The command line after the program's name, as the caller wrote it.
std::wstring arguments() {
  const wchar_t* line = GetCommandLineW();
  bool quoted = false;
  for (; *line && (quoted || (*line != L' ' && *line != L'\t')); ++line)
    if (*line == L'"') quoted = !quoted;
  while (*line == L' ' || *line == L'\t') ++line;
  return line;
}

}  // namespace

int wmain() {
  const wchar_t* log = _wgetenv(L"FAKE_BROWSER_LOG");
  if (!log) return 2;
  const std::wstring args = arguments();
  if (FILE* out = _wfopen(log, L"ab")) {
    const std::string line = ml::utf8_of(args) + "\n";
    std::fwrite(line.data(), 1, line.size(), out);
    std::fclose(out);
  }
  // One "browser" per profile: the profile is named on the command line.
  std::wstring profile = L"default";
  if (const auto at = args.find(L"--user-data-dir="); at != std::wstring::npos)
    profile = args.substr(at, args.find(L' ', at) - at);
  std::wstring name = L"Local\\fake-browser-";
  for (wchar_t c : profile) name += (c == L'\\' || c == L':' || c == L'"') ? L'_' : c;
  CreateMutexW(nullptr, TRUE, name.c_str());
  if (GetLastError() == ERROR_ALREADY_EXISTS) return 0;
  const std::wstring close = std::wstring(log) + L".close";
  for (int i = 0; i < 3000; ++i) {  // ten minutes at most
    if (GetFileAttributesW(close.c_str()) != INVALID_FILE_ATTRIBUTES) return 0;
    Sleep(200);
  }
  return 1;
}
