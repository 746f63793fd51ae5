// A dotted numeric version such as 1.2.3.4: unsigned 32-bit components, most
// significant first. A text that does not parse gives an invalid version,
// which prints as "invalid"; callers test IsValid before comparing, since an
// invalid version compares like one with no components (equal to "0").
#ifndef BASE_VERSION_H_
#define BASE_VERSION_H_

#include <stdint.h>

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace logging {
class LogStream;
}  // namespace logging

namespace base {

class Version {
 public:
  // Invalid.
  Version();
  // Valid when the whole text is decimal components joined by "."; the first
  // component has no leading zero.
  explicit Version(std::string_view version_text);
  Version(const Version&);
  Version(Version&&) noexcept;
  Version& operator=(const Version&);
  Version& operator=(Version&&) noexcept;
  ~Version();

  // True when the text parsed (there is at least one component).
  bool IsValid() const { return !components_.empty(); }

  // Components compare numerically; missing trailing ones count as 0.
  // Returns -1, 0 or 1.
  int CompareTo(const Version& other) const;

  // The components joined by ".", or "invalid".
  std::string GetString() const;

  bool operator==(const Version& other) const { return CompareTo(other) == 0; }
  bool operator<(const Version& other) const { return CompareTo(other) < 0; }
  bool operator>(const Version& other) const { return CompareTo(other) > 0; }
  bool operator>=(const Version& other) const { return CompareTo(other) >= 0; }

 private:
  std::vector<uint32_t> components_;
};

// Writes GetString() (into a log line; into a standard stream for tests,
// stream_operators.cc).
logging::LogStream& operator<<(logging::LogStream& out, const Version& version);
std::ostream& operator<<(std::ostream& out, const Version& version);

}  // namespace base

#endif  // BASE_VERSION_H_
