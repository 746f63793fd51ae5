/*
 * Takes Windows paths apart and joins them purely as text, without asking the file system whether
 * anything exists. DirName, BaseName and Append first drop trailing separators through one
 * in-place helper, then work around a leading drive letter. GetComponents climbs a path with
 * DirName and BaseName, and the parent checks compare or scan the list it returns. The extension
 * methods choose between two dot finders, one of which knows double extensions such as ".tar.gz".
 * NamesDevice stands apart and tests a single component for a reserved device name.
 */
#include "base/files/file_path.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "base/check.h"
#include "base/log_stream.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/system_call_policy.h"

namespace base {

namespace {

using StringType = FilePath::StringType;
using StringViewType = FilePath::StringViewType;

constexpr StringViewType kSeparatorsView(FilePath::kSeparators,
                                         FilePath::kSeparatorsLength);

bool IsAsciiAlpha(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

wchar_t ToLowerAsciiChar(wchar_t c) {
  return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + (L'a' - L'A')) : c;
}

// The size test also protects std::equal, which is given no end for the second range.
bool EqualsIgnoreAsciiCase(StringViewType a, StringViewType b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
           return ToLowerAsciiChar(x) == ToLowerAsciiChar(y);
         });
}

// Win32 calls stop reading at the first NUL. Cutting there keeps the stored text equal to what the
// system will see. Without a NUL, find returns npos and the whole text stays.
StringViewType CutAtNul(StringViewType text) {
  return text.substr(0, text.find(L'\0'));
}

// Index of the ':' of a leading drive letter, or npos.
StringType::size_type FindDriveLetter(StringViewType path) {
  // The result is either 1 or npos, so callers take letter + 1, that is 2, as the length of the
  // drive prefix.
  if (path.size() >= 2 && path[1] == L':' && IsAsciiAlpha(path[0]))
    return 1;
  return StringType::npos;
}

bool IsDriveSpecification(StringViewType path) {
  return path.size() == 2 && FindDriveLetter(path) == 1;
}

bool IsCurrentOrParent(StringViewType name) {
  return name == FilePath::kCurrentDirectory ||
         name == FilePath::kParentDirectory;
}

bool EqualDriveLetterCaseInsensitive(StringViewType a, StringViewType b) {
  const size_t a_letter = FindDriveLetter(a);
  const size_t b_letter = FindDriveLetter(b);
  // Only the drive prefix ignores case: 'c:\a' equals 'C:\a', but 'C:\A' does not. Without a drive
  // on both sides the texts must be identical.
  if (a_letter == StringType::npos || b_letter == StringType::npos)
    return a == b;
  return EqualsIgnoreAsciiCase(a.substr(0, a_letter + 1),
                               b.substr(0, b_letter + 1)) &&
         a.substr(a_letter + 1) == b.substr(b_letter + 1);
}

StringType::size_type FinalExtensionSeparatorPosition(StringViewType path) {
  // The dots of "." and ".." are part of the name and start no extension.
  if (path.empty() || IsCurrentOrParent(path))
    return StringType::npos;
  return path.rfind(FilePath::kExtensionSeparator);
}

// Like FinalExtensionSeparatorPosition, but a compression suffix after a
// short middle part, or "user.js", counts as one double extension.
StringType::size_type ExtensionSeparatorPosition(StringViewType path) {
  const size_t last_dot = FinalExtensionSeparatorPosition(path);
  // A dot at index 0, as in ".profile", has nothing before it to search, and last_dot - 1 would
  // wrap around.
  if (last_dot == StringType::npos || last_dot == 0)
    return last_dot;

  const size_t penultimate_dot =
      path.rfind(FilePath::kExtensionSeparator, last_dot - 1);
  const size_t last_separator =
      path.find_last_of(kSeparatorsView, last_dot - 1);
  // The earlier dot counts only within the same component: in 'a.b\c.gz' it belongs to the
  // directory.
  if (penultimate_dot == StringType::npos ||
      (last_separator != StringType::npos &&
       last_separator > penultimate_dot)) {
    return last_dot;
  }

  if (EqualsIgnoreAsciiCase(path.substr(penultimate_dot + 1), L"user.js"))
    return penultimate_dot;

  static constexpr StringViewType kCommonDoubleExtensionSuffixes[] = {
      L"bz", L"bz2", L"gz", L"lz", L"lzma", L"lzo", L"xz", L"z", L"zst"};
  const StringViewType extension = path.substr(last_dot + 1);
  for (StringViewType suffix : kCommonDoubleExtensionSuffixes) {
    if (EqualsIgnoreAsciiCase(extension, suffix)) {
      // The distance includes the dot, so the middle part may have one to four characters.
      // "a.tar.gz" has dots at 1 and 5, distance 4, and yields ".tar.gz"; "a.12345.gz" has
      // distance 6 and yields ".gz".
      const size_t middle = last_dot - penultimate_dot;
      if (middle >= 2 && middle <= 5)
        return penultimate_dot;
      break;
    }
  }
  return last_dot;
}

using DotPosition = StringType::size_type (*)(StringViewType);

StringType ExtensionOfBaseName(StringViewType base_name, DotPosition position) {
  const size_t dot = position(base_name);
  if (dot == StringType::npos)
    return StringType();
  // The dot stays in the result, so "a." gives "." while a name without a dot gives an empty
  // string.
  return StringType(base_name.substr(dot));
}

bool IsSameExtension(StringViewType current, StringViewType extension) {
  // Comparing sizes first spares CompareCaseFolded, and the CHECK inside it, when the extensions
  // cannot be equal.
  return current.size() == extension.size() &&
         FilePath::CompareCaseFolded(current, extension) == 0;
}

bool IsEmptyOrSpecialCase(StringViewType base_name) {
  return base_name.empty() || IsCurrentOrParent(base_name);
}

template <typename Char>
bool EqualsIgnoringAsciiCase(std::basic_string_view<Char> text,
                             std::string_view ascii_upper) {
  // `ascii_upper` must already be in upper case, because only `text` is folded.
  if (text.size() != ascii_upper.size())
    return false;
  for (size_t i = 0; i < text.size(); ++i) {
    Char c = text[i];
    if (c >= 'a' && c <= 'z')
      c = static_cast<Char>(c - 'a' + 'A');
    if (c != static_cast<Char>(ascii_upper[i]))
      return false;
  }
  return true;
}

template <typename Char>
bool NamesDeviceImpl(std::basic_string_view<Char> component) {
  // Reduces the component to the part that decides whether it is a device. Trailing dots and
  // blanks go first, then everything from the first '.' or ':' on, then blanks uncovered by that
  // cut. "aux .txt" becomes "aux " and then "aux".
  while (!component.empty() &&
         (component.back() == '.' || component.back() == ' ')) {
    component.remove_suffix(1);
  }
  for (size_t i = 0; i < component.size(); ++i) {
    if (component[i] == '.' || component[i] == ':') {
      component = component.substr(0, i);
      break;
    }
  }
  while (!component.empty() && component.back() == ' ')
    component.remove_suffix(1);
  for (std::string_view device :
       {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (EqualsIgnoringAsciiCase(component, device))
      return true;
  }
  // Exactly one character may follow COM or LPT, so "COM1" matches and "COM10" does not.
  if (component.size() != 4 ||
      !(EqualsIgnoringAsciiCase(component.substr(0, 3), "COM") ||
        EqualsIgnoringAsciiCase(component.substr(0, 3), "LPT"))) {
    return false;
  }
  const Char digit = component[3];
  // Besides the ASCII digits, the superscript forms of one, two and three count.
  return (digit >= '0' && digit <= '9') || digit == 0x00b9 || digit == 0x00b2 ||
         digit == 0x00b3;
}

}  // namespace

FilePath::FilePath(StringViewType path) : path_(CutAtNul(path)) {}

// static
FilePath FilePath::FromUTF8(std::string_view utf8) {
  return FilePath(ConvertUTF8ToWide(utf8));
}

bool FilePath::operator==(const FilePath& other) const {
  return EqualDriveLetterCaseInsensitive(path_, other.path_);
}

std::string FilePath::ToUTF8() const {
  return ConvertWideToUTF8(path_);
}

std::string FilePath::ToASCIIIfPossible() const {
  if (!IsStringAscii(StringViewType(path_)))
    return std::string();
  return NarrowAscii(path_);
}

void FilePath::StripTrailingSeparatorsInternal() {
  // A drive letter stays put: 'C:\' keeps its separator.
  const size_t start = FindDriveLetter(path_) == StringType::npos ? 1 : 3;

  // Remembers where the last cut was made, to tell two leading separators from more. For three
  // separators and no drive, start is 1: the cut at 3 sets last_stripped to start + 2, which
  // allows the cut at 2, and one separator remains. With just two, no cut came before and both
  // stay.
  size_t last_stripped = StringType::npos;
  for (size_t pos = path_.size(); pos > start && IsSeparator(path_[pos - 1]);
       --pos) {
    // Exactly two leading separators are the alternate root and stay, unless
    // more than two were there to begin with.
    if (pos != start + 1 || last_stripped == start + 2 ||
        !IsSeparator(path_[start - 1])) {
      path_.resize(pos - 1);
      last_stripped = pos;
    }
  }
}

FilePath FilePath::StripTrailingSeparators() const {
  FilePath new_path(*this);
  new_path.StripTrailingSeparatorsInternal();
  return new_path;
}

FilePath FilePath::DirName() const {
  FilePath new_path(*this);
  new_path.StripTrailingSeparatorsInternal();

  const size_t letter = FindDriveLetter(new_path.path_);
  const size_t last_separator = new_path.path_.find_last_of(kSeparatorsView);
  if (last_separator == StringType::npos) {
    if (letter != StringType::npos)
      new_path.path_.resize(letter + 1);  // 'C:foo' gives 'C:'.
    else
      new_path.path_ = kCurrentDirectory;
    return new_path;
  }
  // Keeps the separator for the strip to judge: 'C:\a' becomes 'C:\' and stays so, while 'C:\a\b'
  // becomes 'C:\a\' and then 'C:\a'.
  new_path.path_.resize(last_separator + 1);
  new_path.StripTrailingSeparatorsInternal();
  return new_path;
}

FilePath FilePath::BaseName() const {
  FilePath new_path(*this);
  new_path.StripTrailingSeparatorsInternal();

  const size_t letter = FindDriveLetter(new_path.path_);
  if (letter != StringType::npos)
    new_path.path_.erase(0, letter + 1);

  const size_t last_separator = new_path.path_.find_last_of(kSeparatorsView);
  // A separator in last place means that only a root is left, which is its own base name: 'C:\'
  // gives '\'.
  if (last_separator != StringType::npos &&
      last_separator < new_path.path_.size() - 1) {
    new_path.path_.erase(0, last_separator + 1);
  }
  return new_path;
}

std::vector<FilePath::StringType> FilePath::GetComponents() const {
  std::vector<StringType> components;
  if (empty())
    return components;

  FilePath current = *this;
  FilePath base;
  // Walks up until DirName stops changing the path.
  for (FilePath dir = current.DirName(); dir != current;
       current = dir, dir = current.DirName()) {
    base = current.BaseName();
    if (!std::all_of(base.path_.begin(), base.path_.end(), IsSeparator))
      components.push_back(base.path_);
  }

  // Adds the root separator, if there is one. The "." that DirName gives for relative paths is
  // left out, so 'a\b' has two components.
  base = current.BaseName();
  if (!base.empty() && base.path_ != kCurrentDirectory)
    components.push_back(base.path_);

  const FilePath dir = current.DirName();
  const size_t letter = FindDriveLetter(dir.path_);
  // BaseName drops the drive, so it is added separately. After the reversal 'C:\a' reads 'C:',
  // '\', 'a'.
  if (letter != StringType::npos)
    components.push_back(dir.path_.substr(0, letter + 1));

  std::reverse(components.begin(), components.end());
  return components;
}

FilePath FilePath::Append(StringViewType component) const {
  const StringViewType appended = CutAtNul(component);

  // Avoids a leading ".": the current directory joined with 'a' is simply 'a'.
  if (path_ == kCurrentDirectory && !appended.empty())
    return FilePath(appended);

  FilePath new_path(*this);
  new_path.StripTrailingSeparatorsInternal();
  // 'C:' + 'b' is 'C:b', relative to that drive's current directory.
  if (!appended.empty() && !new_path.path_.empty() &&
      !IsSeparator(new_path.path_.back()) &&
      !IsDriveSpecification(new_path.path_)) {
    new_path.path_.push_back(kSeparators[0]);
  }
  new_path.path_.append(appended);
  return new_path;
}

FilePath FilePath::Append(const FilePath& component) const {
  return Append(StringViewType(component.path_));
}

FilePath FilePath::AppendUTF8(std::string_view component) const {
  return Append(StringViewType(ConvertUTF8ToWide(component)));
}

FilePath::StringType FilePath::GetExtension() const {
  return ExtensionOfBaseName(BaseName().path_, &ExtensionSeparatorPosition);
}

FilePath::StringType FilePath::GetFinalExtension() const {
  return ExtensionOfBaseName(BaseName().path_,
                             &FinalExtensionSeparatorPosition);
}

FilePath FilePath::StripExtension() const {
  // The extension is looked up in the base name first. Without that, the position found in the
  // whole path could be a dot in a directory name, as in 'a.b\c'.
  if (GetExtension().empty())
    return *this;
  return FilePath(
      StringViewType(path_).substr(0, ExtensionSeparatorPosition(path_)));
}

FilePath FilePath::StripFinalExtension() const {
  if (GetFinalExtension().empty())
    return *this;
  return FilePath(
      StringViewType(path_).substr(0, FinalExtensionSeparatorPosition(path_)));
}

FilePath FilePath::AddExtension(StringViewType extension) const {
  if (IsEmptyOrSpecialCase(BaseName().path_))
    return FilePath();
  if (extension.empty() || extension == StringViewType(L"."))
    return *this;

  StringType str = path_;
  // Adds a dot only when neither side has one: "a" or "a." with "txt" both give "a.txt".
  if (extension[0] != kExtensionSeparator &&
      (str.empty() || str.back() != kExtensionSeparator)) {
    str.push_back(kExtensionSeparator);
  }
  str.append(extension);
  return FilePath(str);
}

FilePath FilePath::ChangeExtension(StringViewType extension) const {
  if (IsEmptyOrSpecialCase(BaseName().path_))
    return FilePath();

  // A double extension goes as a whole, so "a.tar.gz" changed to "zip" becomes "a.zip".
  FilePath stripped = StripExtension();
  if (extension.empty() || extension == StringViewType(L"."))
    return stripped;

  StringType str = stripped.path_;
  if (extension[0] != kExtensionSeparator)
    str.push_back(kExtensionSeparator);
  str.append(extension);
  return FilePath(str);
}

bool FilePath::HasExtension(StringViewType extension) const {
  // `extension` needs its leading dot. For "a.tar.gz" this matches ".tar.gz" but not ".gz", which
  // HasFinalExtension matches.
  return IsSameExtension(GetExtension(), extension);
}

bool FilePath::HasFinalExtension(StringViewType extension) const {
  return IsSameExtension(GetFinalExtension(), extension);
}

bool FilePath::IsAbsolute() const {
  // 'C:a' depends on the drive's current directory and '\a' on the current drive, so neither is
  // absolute. 'C:\a' and '\\server' are.
  if (FindDriveLetter(path_) != StringType::npos)
    return path_.size() > 2 && IsSeparator(path_[2]);
  return path_.size() > 1 && IsSeparator(path_[0]) && IsSeparator(path_[1]);
}

bool FilePath::ReferencesParent() const {
  // Runs on every file open: split only when ".." appears at all.
  if (path_.find(kParentDirectory) == StringType::npos)
    return false;

  // A name such as "a..b" passes the first search but is no parent reference, since it has other
  // characters.
  for (const StringType& component : GetComponents()) {
    // Windows drops trailing dots and blanks, so ". ." can mean "..".
    if (component.find_first_not_of(L". \n\r\t") == StringType::npos &&
        component.find(kParentDirectory) != StringType::npos) {
      return true;
    }
  }
  return false;
}

bool FilePath::IsParent(const FilePath& child) const {
  return AppendRelativePart(child, nullptr);
}

bool FilePath::AppendRelativePart(const FilePath& child, FilePath* path) const {
  const std::vector<StringType> parent_components = GetComponents();
  const std::vector<StringType> child_components = child.GetComponents();

  // The parent must have strictly fewer components, so a path is not its own parent. This also
  // keeps child_it in range in the comparisons below.
  if (parent_components.empty() ||
      parent_components.size() >= child_components.size()) {
    return false;
  }

  auto parent_it = parent_components.begin();
  auto child_it = child_components.begin();

  // Drive letters match in any case, while the components after them are compared exactly.
  if (FindDriveLetter(*parent_it) != StringType::npos &&
      FindDriveLetter(*child_it) != StringType::npos) {
    if (!EqualsIgnoreAsciiCase(*parent_it, *child_it))
      return false;
    ++parent_it;
    ++child_it;
  }

  // The server name of a '\\server\share' path ignores case.
  if (path_.size() >= 2 && IsSeparator(path_[0]) && IsSeparator(path_[1]) &&
      parent_components.size() >= 2) {
    if (*parent_it != *child_it)
      return false;
    ++parent_it;
    ++child_it;
    if (!EqualsIgnoreAsciiCase(*parent_it, *child_it))
      return false;
    ++parent_it;
    ++child_it;
  }

  for (; parent_it != parent_components.end(); ++parent_it, ++child_it) {
    if (*parent_it != *child_it)
      return false;
  }

  // Reached only once the whole parent has matched, so on failure `path` is unchanged. With parent
  // 'C:\a' and child 'c:\a\b\c', 'b' and 'c' are appended to it.
  if (path) {
    for (; child_it != child_components.end(); ++child_it)
      *path = path->Append(*child_it);
  }
  return true;
}

// static
int FilePath::CompareCaseFolded(StringViewType a, StringViewType b) {
  // CharUpperW is a user32 call; it must not run where win32k is disallowed.
  CHECK(win::IsSystemCallDisablePolicyOff());

  auto upper = [](wchar_t c) {
    // Given a value below 0x10000 in place of a pointer, CharUpperW maps that
    // one character and returns it in the same form.
    return static_cast<wchar_t>(reinterpret_cast<uintptr_t>(
        ::CharUpperW(reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(c)))));
  };

  // The first differing character decides; if the common part is equal, the shorter text sorts
  // first, so "ab" comes before "ABC".
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    const wchar_t ca = upper(a[i]);
    const wchar_t cb = upper(b[i]);
    if (ca != cb)
      return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size())
    return 0;
  return a.size() < b.size() ? -1 : 1;
}

FilePath FilePath::UnifySeparators(CharType separator) const {
  StringType str = path_;
  std::replace_if(str.begin(), str.end(), IsSeparator, separator);
  return FilePath(str);
}

bool NamesDevice(std::wstring_view component) {
  return NamesDeviceImpl(component);
}

bool NamesDevice(std::u16string_view component) {
  return NamesDeviceImpl(component);
}

logging::LogStream& operator<<(logging::LogStream& out, const FilePath& path) {
  return out << path.ToUTF8();
}

}  // namespace base
