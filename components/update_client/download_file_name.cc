#include "components/update_client/download_file_name.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/strings/utf_string_conversions.h"

namespace update_client {
namespace {

constexpr size_t kMaxLength = 128;

bool IsAllowed(wchar_t c) {
  if (c < 0x20 || c == 0x7F) {
    return false;
  }
  return std::wstring_view(L"<>:\"/\\|?*").find(c) == std::wstring_view::npos;
}

// Windows opens these devices whatever extension follows them.
bool IsDeviceName(std::wstring name) {
  const size_t dot = name.find(L'.');
  if (dot != std::wstring::npos) {
    name.resize(dot);
  }
  while (!name.empty() && name.back() == L' ') {
    name.pop_back();
  }
  for (wchar_t& c : name) {
    if (c >= L'a' && c <= L'z') {
      c = c - L'a' + L'A';
    }
  }
  static constexpr std::array<std::wstring_view, 6> kFixed = {
      L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  if (std::find(kFixed.begin(), kFixed.end(), name) != kFixed.end()) {
    return true;
  }
  // COM0..COM9, LPT0..LPT9 and their superscript-digit forms.
  if (name.size() == 4 && (name.starts_with(L"COM") || name.starts_with(L"LPT"))) {
    const wchar_t d = name[3];
    return (d >= L'0' && d <= L'9') || d == 0x00B9 || d == 0x00B2 ||
           d == 0x00B3;
  }
  return false;
}

}  // namespace

std::wstring SafeDownloadFileName(const url::Url& url) {
  std::wstring name;
  if (url.IsValid()) {
    for (wchar_t c : base::ConvertUTF8ToWide(url.ExtractFileName())) {
      if (IsAllowed(c)) {
        name.push_back(c);
      }
    }
  }
  if (name.size() > kMaxLength) {
    name.resize(kMaxLength);
  }
  // Windows drops trailing dots and spaces, which would turn "..." into a
  // reference to the directory itself.
  while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) {
    name.pop_back();
  }
  if (name.empty()) {
    return kFallbackDownloadFileName;
  }
  if (IsDeviceName(name)) {
    name.insert(name.begin(), L'_');
  }
  return name;
}

}  // namespace update_client
