/*
 * Each direction calls the system's converter twice, first to measure and then to fill a string of
 * that size; the lossy form repairs its input, then takes the strict path.
 */
#include "core/utf16.h"

#include <windows.h>

#include "core/text.h"

namespace ml {

std::optional<std::wstring> utf16_of(std::string_view text) {
  // The converter fails on a zero length, which would read as invalid text below.
  if (text.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                      static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  // With an explicit input length, n counts no terminator: "a\0b" gives 3.
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        out.data(), n);
  return out;
}

std::wstring utf16_lossy(std::string_view text) {
  return utf16_of(utf8_lossy(text)).value_or(std::wstring());
}

std::string utf8_of(std::wstring_view text) {
  if (text.empty()) return std::string();
  // With no flags, an unpaired surrogate counts as three bytes here instead of failing the call.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

}  // namespace ml
