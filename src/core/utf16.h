#pragma once
// UTF-8 and UTF-16 for the Windows side of the seams: the system's interfaces take and
// give UTF-16, everything else in the program is UTF-8. Made on Windows only
// (utf16_windows.cc), where the system's own converter does the work.
#include <optional>
#include <string>
#include <string_view>

namespace ml {

// `text` in UTF-16, as the system's wide interfaces take it; nullopt when `text` is not
// UTF-8, so that a name the system cannot be given is refused rather than altered.
std::optional<std::wstring> utf16_of(std::string_view text);
// `text` in UTF-16 with each invalid sequence as U+FFFD (see utf8_lossy): for what is
// shown or sent (a message, a URL, a header), where an altered letter does no harm.
std::wstring utf16_lossy(std::string_view text);

// `text`, UTF-16 from the system, in UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8_of(std::wstring_view text);

}  // namespace ml
