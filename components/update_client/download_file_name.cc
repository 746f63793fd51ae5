#include "components/update_client/download_file_name.h"

#include <string_view>

#include "base/files/file_path.h"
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
  // Windows opens a device whatever extension follows its name.
  if (base::NamesDevice(name)) {
    name.insert(name.begin(), L'_');
  }
  return name;
}

}  // namespace update_client
