// Strings made of others (joined, concatenated, appended, with characters
// or placeholders replaced), apart from the comparisons, trimming and case
// of string_util.cc: a program that only compares or trims links none of
// them.
#include "base/strings/string_util.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "base/check.h"

namespace base {

namespace {

// Adds up the final length first, so the appends that follow fit in one allocation. `Piece` may be
// an owning string or a view, since both convert to `basic_string_view<Char>`. With an empty
// separator this is plain concatenation, which is how ConcatStrings uses it.
template <typename Char, typename Piece>
std::basic_string<Char> DoJoin(std::span<const Piece> pieces,
                               std::basic_string_view<Char> separator) {
  std::basic_string<Char> result;
  if (pieces.empty())
    return result;
  // The early return above keeps `pieces.size() - 1` from wrapping around. For {"a", "", "b"} and
  // ", " the sum is 2 * 2 + 2 = 6, the length of "a, , b".
  size_t total = separator.size() * (pieces.size() - 1);
  for (const Piece& piece : pieces)
    total += std::basic_string_view<Char>(piece).size();
  result.reserve(total);
  result.append(pieces[0]);
  // The first piece went in ahead of the loop, so a separator stands only between pieces. An empty
  // piece still gets its separators.
  for (size_t i = 1; i < pieces.size(); ++i) {
    result.append(separator);
    result.append(pieces[i]);
  }
  return result;
}

// Appends after what `*dest` already holds. A piece must not view `*dest` itself, because the
// reserve can move the buffer before that piece is read.
template <typename Char>
void DoAppend(std::basic_string<Char>* dest,
              std::span<const std::basic_string_view<Char>> pieces) {
  size_t total = dest->size();
  for (const auto& piece : pieces)
    total += piece.size();
  dest->reserve(total);
  for (const auto& piece : pieces)
    dest->append(piece);
}

// Treats `replace_chars` as a set: each unit found in it is exchanged for the whole of
// `replace_with`. `*output` receives the text even when the result is false, which only says that
// nothing was replaced.
template <typename Char>
bool DoReplaceChars(std::basic_string_view<Char> input,
                    std::basic_string_view<Char> replace_chars,
                    std::basic_string_view<Char> replace_with,
                    std::basic_string<Char>* output) {
  using View = std::basic_string_view<Char>;
  // Both pointer and size must match to skip the copy. A view of the first two units of "abcd"
  // shares the pointer, yet the output still has to be cut down to those two units.
  const bool is_output =
      input.data() == output->data() && input.size() == output->size();
  if (!is_output) {
    // A copy first, in case `input` views part of `*output`.
    std::basic_string<Char> copy(input);
    *output = std::move(copy);
  }
  if (replace_chars.empty())
    return false;

  std::basic_string<Char>& text = *output;
  // A one-unit replacement keeps the length, so the text is overwritten where it stands. Going on
  // from `pos + 1` means a replacement that is itself in the set is not found again.
  if (replace_with.size() == 1) {
    bool replaced = false;
    for (size_t pos = text.find_first_of(replace_chars); pos != View::npos;
         pos = text.find_first_of(replace_chars, pos + 1)) {
      text[pos] = replace_with[0];
      replaced = true;
    }
    return replaced;
  }

  // Counting first gives the exact size for the reserve: "a+b+" with "+" turned into "++" has two
  // matches, so 4 - 2 + 2 * 2 = 6.
  size_t matches = 0;
  for (size_t pos = text.find_first_of(replace_chars); pos != View::npos;
       pos = text.find_first_of(replace_chars, pos + 1)) {
    ++matches;
  }
  if (matches == 0)
    return false;
  std::basic_string<Char> result;
  result.reserve(text.size() - matches + matches * replace_with.size());
  size_t start = 0;
  // `start` is the unit after the last match. The search reads `text`, which stays unchanged until
  // the loop has ended, so replacements already written to `result` are not searched.
  for (size_t pos = text.find_first_of(replace_chars); pos != View::npos;
       pos = text.find_first_of(replace_chars, start)) {
    result.append(text, start, pos - start);
    result.append(replace_with);
    start = pos + 1;
  }
  // Copies the tail behind the last match. If that match was the final unit, `start` equals the
  // size and nothing is added.
  result.append(text, start);
  text = std::move(result);
  return true;
}

// Expands `format` in one pass from left to right. Substitutions are appended without being
// scanned, so a "$" inside one stays as it is. Only one digit is read: "$10" is placeholder 1
// followed by a plain "0".
template <typename Char>
std::basic_string<Char> DoReplaceStringPlaceholders(
    std::basic_string_view<Char> format,
    const std::vector<std::basic_string<Char>>& substitutions,
    std::vector<size_t>* offsets) {
  // An estimate, not a limit: a placeholder used twice can take the result past it, and the string
  // then grows as usual.
  size_t reserve = format.size();
  for (const auto& substitution : substitutions)
    reserve += substitution.size();
  std::basic_string<Char> result;
  result.reserve(reserve);

  // (index, result position), kept sorted by index; equal indices keep the
  // order they were met in.
  std::vector<std::pair<size_t, size_t>> positions;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '$') {
      result.push_back(format[i]);
      continue;
    }
    if (i + 1 == format.size())
      break;  // A final "$" is dropped.
    const Char next = format[i + 1];
    if (next == '$') {
      // "$$" writes one "$", and each further "$" of the run one more.
      ++i;
      // In "$$1" the loop starts on the second "$", writes it and stops on "1". Stepping back
      // afterwards offsets the `++i` of the outer loop, so the "1" is copied as plain text.
      while (i < format.size() && format[i] == '$') {
        result.push_back('$');
        ++i;
      }
      --i;
      continue;
    }
    ++i;
    if (next >= '1' && next <= '9') {
      const size_t index = static_cast<size_t>(next - '1');
      // The position is taken before the substitution is appended, so it marks the start of the
      // inserted text. It is recorded even for an index that has no substitution.
      if (offsets) {
        // `upper_bound` lands behind entries of the same index, which keeps them in the order met.
        // For "$2 and $1" the entry (1, 0) comes first, then (0, 6) is inserted ahead of it.
        auto at = std::upper_bound(
            positions.begin(), positions.end(), index,
            [](size_t value, const std::pair<size_t, size_t>& entry) {
              return value < entry.first;
            });
        positions.insert(at, {index, result.size()});
      }
      if (index < substitutions.size())
        result.append(substitutions[index]);
    }
    // Any other unit after "$" is dropped along with it.
  }
  // Positions are added behind whatever `*offsets` already holds; the vector is not cleared.
  if (offsets) {
    for (const auto& [index, position] : positions)
      offsets->push_back(position);
  }
  return result;
}

}  // namespace

std::string JoinStrings(std::span<const std::string_view> pieces,
                        std::string_view separator) {
  return DoJoin<char>(pieces, separator);
}

std::string JoinStrings(std::initializer_list<std::string_view> pieces,
                        std::string_view separator) {
  return DoJoin<char>(std::span<const std::string_view>(pieces), separator);
}

// DoJoin reads the owning strings directly, so no array of views has to be built.
std::string JoinStrings(const std::vector<std::string>& pieces,
                        std::string_view separator) {
  return DoJoin<char>(std::span<const std::string>(pieces), separator);
}

std::wstring JoinWideStrings(const std::vector<std::wstring>& pieces,
                             std::wstring_view separator) {
  return DoJoin<wchar_t>(std::span<const std::wstring>(pieces), separator);
}

// The empty separator adds nothing to the reserved total or to the text.
std::string ConcatStrings(std::span<const std::string_view> pieces) {
  return DoJoin<char>(pieces, std::string_view());
}

std::string ConcatStrings(std::initializer_list<std::string_view> pieces) {
  return DoJoin<char>(std::span<const std::string_view>(pieces),
                      std::string_view());
}

std::wstring ConcatStrings(std::span<const std::wstring_view> pieces) {
  return DoJoin<wchar_t>(pieces, std::wstring_view());
}

std::wstring ConcatStrings(std::initializer_list<std::wstring_view> pieces) {
  return DoJoin<wchar_t>(std::span<const std::wstring_view>(pieces),
                         std::wstring_view());
}

void AppendToString(std::string* dest,
                    std::span<const std::string_view> pieces) {
  DoAppend(dest, pieces);
}

void AppendToString(std::u16string* dest,
                    std::span<const std::u16string_view> pieces) {
  DoAppend(dest, pieces);
}

void AppendToString(std::wstring* dest,
                    std::span<const std::wstring_view> pieces) {
  DoAppend(dest, pieces);
}

bool ReplaceChars(std::string_view input,
                  std::string_view replace_chars,
                  std::string_view replace_with,
                  std::string* output) {
  return DoReplaceChars(input, replace_chars, replace_with, output);
}

bool ReplaceChars(std::u16string_view input,
                  std::u16string_view replace_chars,
                  std::u16string_view replace_with,
                  std::u16string* output) {
  return DoReplaceChars(input, replace_chars, replace_with, output);
}

bool ReplaceChars(std::wstring_view input,
                  std::wstring_view replace_chars,
                  std::wstring_view replace_with,
                  std::wstring* output) {
  return DoReplaceChars(input, replace_chars, replace_with, output);
}

std::u16string ReplaceStringPlaceholders(
    std::u16string_view format,
    const std::vector<std::u16string>& substitutions,
    std::vector<size_t>* offsets) {
  return DoReplaceStringPlaceholders(format, substitutions, offsets);
}

std::wstring ReplaceStringPlaceholders(
    std::wstring_view format,
    const std::vector<std::wstring>& substitutions,
    std::vector<size_t>* offsets) {
  return DoReplaceStringPlaceholders(format, substitutions, offsets);
}

}  // namespace base
