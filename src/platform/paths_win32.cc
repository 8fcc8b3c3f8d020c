/*
 * Judges file names by the Windows naming rules and converts text between UTF-8 and UTF-16. The
 * name check stays in UTF-8 bytes; the two conversions mirror each other, asking the system first
 * for the length and then for the text.
 */
#include "platform/paths.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace mlworker::platform {
namespace {

// The device names, which stand for the device whatever extension follows.
constexpr std::array<const char*, 22> kDeviceNames = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                                      "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                                      "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace

bool is_reserved_file_name(const std::string& name) {
  if (name.empty()) return false;
  if (name.back() == '.' || name.back() == ' ') return true;
  // Unsigned, since the bytes of a multi-byte UTF-8 character are 128 or more and, as negative
  // chars, would pass for control characters.
  for (const unsigned char c : name) {
    if (c < 32 || std::string_view("<>:\"\\|?*").find(static_cast<char>(c)) != std::string_view::npos) return true;
  }
  // "CON", "con.txt", "Com1.tar.gz" and "NUL " alike.
  std::string stem = upper(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  // The whole stem must match: "nul .txt" gives "NUL" and is reserved, "console.txt" gives
  // "CONSOLE" and is not.
  return std::find(kDeviceNames.begin(), kDeviceNames.end(), stem) != kDeviceNames.end();
}

std::wstring to_wide(const std::string& utf8) {
  // The API fails on a length of 0, so empty text is answered here.
  if (utf8.empty()) return {};
  // With the length passed in, no terminator is counted, so `size` is exactly the string's.
  const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

std::string from_wide(const std::wstring& utf16) {
  if (utf16.empty()) return {};
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), utf8.data(), size, nullptr, nullptr);
  return utf8;
}

}  // namespace mlworker::platform
