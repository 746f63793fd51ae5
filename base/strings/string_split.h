// Splitting narrow text: by a set of separator characters, by a delimiter
// string, into key-value pairs, or once at the first separator. Views point
// into the caller's input.
#ifndef BASE_STRINGS_STRING_SPLIT_H_
#define BASE_STRINGS_STRING_SPLIT_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

enum class WhitespaceHandling {
  kKeepWhitespace,
  // Removes ASCII whitespace from both ends of each piece.
  kTrimWhitespace,
};

enum class SplitResult {
  kWantAll,
  kWantNonEmpty,
};

// Splits at any byte of `separators`. An empty input gives no pieces at all.
std::vector<std::string> SplitString(std::string_view input,
                                     std::string_view separators,
                                     WhitespaceHandling whitespace,
                                     SplitResult result_type);
// As SplitString, returning views into `input`.
std::vector<std::string_view> SplitStringPiece(std::string_view input,
                                               std::string_view separators,
                                               WhitespaceHandling whitespace,
                                               SplitResult result_type);

// Splits at each exact match of `delimiter`; an empty delimiter gives the
// whole input as one piece.
std::vector<std::string_view> SplitStringUsingSubstr(
    std::string_view input,
    std::string_view delimiter,
    WhitespaceHandling whitespace,
    SplitResult result_type);

// Splits into trimmed, non-empty pairs at `pair_delimiter`, then each pair at
// the first run of `key_value_delimiter`. False when a pair lacks the
// delimiter or has an empty value; all pairs are still produced.
using StringPairs = std::vector<std::pair<std::string, std::string>>;
using StringViewPairs =
    std::vector<std::pair<std::string_view, std::string_view>>;
bool SplitStringIntoKeyValuePairs(std::string_view input,
                                  char key_value_delimiter,
                                  char pair_delimiter,
                                  StringPairs* key_value_pairs);
bool SplitStringIntoKeyValuePairs(std::string_view input,
                                  char key_value_delimiter,
                                  char pair_delimiter,
                                  StringViewPairs* key_value_pairs);

// The text before and after the first byte of `separators`; nothing when the
// input or the separator set is empty or no separator occurs.
std::optional<std::pair<std::string_view, std::string_view>> SplitStringOnce(
    std::string_view input,
    std::string_view separators);

}  // namespace base

#endif  // BASE_STRINGS_STRING_SPLIT_H_
