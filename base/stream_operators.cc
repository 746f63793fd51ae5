// The standard stream operators of base's types, for tests (their failure
// messages and their own streams): shipped code writes these types into log
// lines, whose stream is no standard stream, so no program links this file
// and its streams.
#include <ostream>
#include <string>

#include "base/check.h"
#include "base/files/file_path.h"
#include "base/log_stream.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/time/time.h"
#include "base/version.h"

namespace base {

std::ostream& operator<<(std::ostream& out, const FilePath& path) {
  return out << path.ToUTF8();
}

std::ostream& operator<<(std::ostream& out, TimeDelta delta) {
  return out << logging::ToLogText(delta);
}

std::ostream& operator<<(std::ostream& out, Time time) {
  return out << logging::ToLogText(time);
}

std::ostream& operator<<(std::ostream& out, const Version& version) {
  return out << version.GetString();
}

std::ostream& ByteCountToStream(std::ostream& out, int64_t count) {
  return out << ByteCountToString(count);
}

std::ostream& WideStringToStream(std::ostream& out, const std::wstring& wide) {
  return out << ConvertWideToUTF8(wide);
}

std::ostream& WideStringToStream(std::ostream& out, std::wstring_view wide) {
  return out << ConvertWideToUTF8(wide);
}

std::ostream& WideStringToStream(std::ostream& out, const wchar_t* wide) {
  if (!wide)
    return out;
  return out << ConvertWideToUTF8(wide);
}

std::ostream& Utf16StringToStream(std::ostream& out,
                                  const std::u16string& utf16) {
  return out << ConvertUTF16ToUTF8(utf16);
}

}  // namespace base

std::ostream& operator<<(std::ostream& out, const wchar_t* wstr) {
  return base::WideStringToStream(out, wstr);
}

std::ostream& operator<<(std::ostream& out, std::wstring_view wstr) {
  return base::WideStringToStream(out, wstr);
}
