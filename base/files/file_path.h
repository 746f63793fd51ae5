// FilePath names a file or directory. It wraps one wide string and only ever
// works on its text: it never touches the file system, resolves links or
// changes case. Both '\' and '/' are separators; '\' is the one it inserts.
#ifndef BASE_FILES_FILE_PATH_H_
#define BASE_FILES_FILE_PATH_H_

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace logging {
class LogStream;
}  // namespace logging

namespace base {

class FilePath {
 public:
  using CharType = wchar_t;
  using StringType = std::wstring;
  using StringViewType = std::wstring_view;

  static constexpr CharType kSeparators[] = L"\\/";
  static constexpr size_t kSeparatorsLength = 2;
  static constexpr CharType kCurrentDirectory[] = L".";
  static constexpr CharType kParentDirectory[] = L"..";
  static constexpr CharType kExtensionSeparator = L'.';

  FilePath() = default;
  // The copy is cut at the first NUL, if any.
  explicit FilePath(StringViewType path);
  FilePath(const FilePath&) = default;
  FilePath(FilePath&&) noexcept = default;
  FilePath& operator=(const FilePath&) = default;
  FilePath& operator=(FilePath&&) noexcept = default;
  ~FilePath() = default;

  static FilePath FromUTF8(std::string_view utf8);

  // Drive letters compare without regard to case; everything else exactly.
  bool operator==(const FilePath& other) const;
  bool operator!=(const FilePath& other) const { return !(*this == other); }
  // Plain string order, so paths can key ordered containers.
  bool operator<(const FilePath& other) const { return path_ < other.path_; }

  const StringType& value() const { return path_; }
  bool empty() const { return path_.empty(); }
  void clear() { path_.clear(); }

  static bool IsSeparator(CharType c) { return c == L'\\' || c == L'/'; }

  std::string ToUTF8() const;
  // The path as 8-bit text when every character is ASCII, else "".
  std::string ToASCIIIfPossible() const;

  // The path without its last component; "." when there is no directory.
  FilePath DirName() const;
  // The last component.
  FilePath BaseName() const;
  FilePath StripTrailingSeparators() const;
  std::vector<StringType> GetComponents() const;

  // The path with one more component. `component` is expected to be
  // relative; it is cut at its first NUL.
  FilePath Append(StringViewType component) const;
  FilePath Append(const FilePath& component) const;
  FilePath AppendUTF8(std::string_view component) const;

  // Extensions start with "." when not empty. GetExtension knows double
  // extensions such as ".tar.gz"; GetFinalExtension gives only the last.
  StringType GetExtension() const;
  StringType GetFinalExtension() const;
  FilePath StripExtension() const;
  FilePath StripFinalExtension() const;
  FilePath AddExtension(StringViewType extension) const;
  FilePath ChangeExtension(StringViewType extension) const;
  // Case-insensitive; `extension` begins with "." or is empty.
  bool HasExtension(StringViewType extension) const;
  bool HasFinalExtension(StringViewType extension) const;

  bool IsAbsolute() const;
  // True when some component is made of dots and blanks and holds "..".
  bool ReferencesParent() const;
  // True when this path is a proper ancestor of `child`.
  bool IsParent(const FilePath& child) const;
  // When this path is a proper ancestor of `child`, appends the components
  // of `child` below it to `path` (when given) and returns true.
  bool AppendRelativePart(const FilePath& child, FilePath* path) const;

  // Compares with each character upper-cased by the system: -1, 0 or 1.
  static int CompareCaseFolded(StringViewType a, StringViewType b);

  // A copy with every '\' and '/' replaced by `separator`.
  FilePath UnifySeparators(CharType separator = L'\\') const;

 private:
  void StripTrailingSeparatorsInternal();

  StringType path_;
};

// Writes the path as UTF-8: into a log line, and (stream_operators.cc) into
// a standard stream, for test failure messages.
logging::LogStream& operator<<(logging::LogStream& out, const FilePath& path);
std::ostream& operator<<(std::ostream& out, const FilePath& path);

// Whether one component of a path names a Windows device: the system opens
// the device wherever such a component stands, so neither an archive entry
// nor a path from another process may use one.
//
// `component` is one component, without separators. Trailing dots and
// spaces are ignored, as Windows drops them; the name ends at the first '.'
// (an extension) or ':' (a stream, or the colon Windows allows after a
// device name), with spaces before it dropped. It names a device when it is
// CON, PRN, AUX, NUL, CONIN$ or CONOUT$, or COM or LPT followed by a digit
// or a superscript one, two or three, in any ASCII case: "nul.txt",
// "CON . ", "COM1:" and "lpt\u00b2" do; "CONSOLE", "COM10" and " CON" do not.
bool NamesDevice(std::wstring_view component);
bool NamesDevice(std::u16string_view component);

}  // namespace base

#endif  // BASE_FILES_FILE_PATH_H_
