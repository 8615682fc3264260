#pragma once
// The rules that keep a path taken from outside (a server document, a URL, a chapter
// key, a request) inside the directory it is joined to, and naming there the one file
// it names on every system. They are the same on every system: a library made on one
// is copied to another, so a name one system takes must be one every system reads alike.
#include <string>
#include <filesystem>
#include <string>
#include <string_view>

namespace ml {

// True when `rel`, joined to a directory, cannot name anything outside it, and names
// the same file on every system: not empty, no leading "/", and no segment that is
// ".." or that is refused by the segment rule below. "." and empty segments stay
// allowed: they name the directory they are in. One exception keeps the application's
// own names of external files: the segment right after a leading "_ext/" is a URL's
// host, which may end in ":" and a port when more segments follow it.
bool is_confined_relative_path(std::string_view rel);

// True when a single name (a chapter key, say) can be joined as one directory level:
// not empty, not "." or "..", and accepted by the segment rule: no "/", "\\" (a
// separator on Windows), ':' (a drive or a stream on Windows), control character
// (NUL included) or any other character a Windows name cannot hold ('"', '<', '>',
// '|', '*', '?'); not a name Windows reserves for a device (CON, PRN, AUX, NUL,
// COM0-9, LPT0-9, CONIN$, CONOUT$, in any case, with any extension or trailing
// spaces); not ending in "." or " ", which Windows drops from a name.
bool is_safe_path_segment(std::string_view name);

// True when `segment`, up to its first "." or ':' and without trailing spaces, is a
// name Windows reserves for a device in every directory.
bool names_device(std::string_view segment);

// The form under which two names are one file on a system that ignores case: ASCII
// letters and the letters of the common cased scripts (Latin, Greek, Cyrillic,
// Armenian, full-width Latin) in their simple lower case; every other byte, invalid
// UTF-8 included, as it is. Two paths with the same fold name one file on Windows.
std::string path_fold(std::string_view path);

// A path from UTF-8 text, and the UTF-8 text of a path, on every platform: a plain
// std::string is taken in the system's narrow encoding by std::filesystem, which on
// Windows is not UTF-8, so a Bengali name would name another file there.
std::filesystem::path utf8_path(std::string_view text);
std::string utf8_text(const std::filesystem::path& path);

}  // namespace ml
