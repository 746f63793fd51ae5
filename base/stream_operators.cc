// The stream operators of base's types, apart from the types: a program
// that uses a file path, a time, a version or a text conversion without
// writing one to a stream links no streams.
#include <cinttypes>
#include <cstdio>
#include <ostream>
#include <string>

#include "base/check.h"
#include "base/files/file_path.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/time/time.h"
#include "base/version.h"

namespace base {

namespace {

constexpr int64_t kMicrosecondsPerSecond = 1000000;

}  // namespace

std::ostream& operator<<(std::ostream& out, const FilePath& path) {
  return out << path.ToUTF8();
}

std::ostream& operator<<(std::ostream& out, TimeDelta delta) {
  return out << delta.InSecondsF() << " s";
}

std::ostream& operator<<(std::ostream& out, Time time) {
  Time::Exploded exploded;
  time.UTCExplode(&exploded);
  char text[64];
  std::snprintf(text, sizeof(text),
                "%04d-%02d-%02d %02d:%02d:%02d.%06" PRId64 " UTC",
                exploded.year, exploded.month, exploded.day_of_month,
                exploded.hour, exploded.minute, exploded.second,
                time.ToDeltaSinceWindowsEpoch().InMicroseconds() %
                    kMicrosecondsPerSecond);
  return out << text;
}

void Version::ToStream(std::ostream& out) const {
  out << GetString();
}

std::ostream& operator<<(std::ostream& out, const Version& version) {
  version.ToStream(out);
  return out;
}

std::ostream& ByteCountToStream(std::ostream& out, int64_t count) {
  CHECK(count >= 0);
  if (count == 0)
    return out << "0B";
  std::string text;
  text.reserve(34);
  FormatByteCount(&text, count);
  return out << text;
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
