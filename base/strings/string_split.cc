/*
 * Cuts narrow text into pieces with one shared loop, SplitAtMatches, which the public functions
 * reach with different ways of finding the next cut. Each piece passes through PreparePiece, which
 * trims it and decides whether it is kept. The element type chosen by the caller decides whether
 * pieces are copied into strings or stay views of the input. Key-value splitting first cuts the
 * text into pairs with SplitStringUsingSubstr and then cuts each pair itself, while
 * SplitStringOnce needs no loop.
 */
#include "base/strings/string_split.h"

#include "base/strings/string_util.h"

namespace base {

namespace {

// Trims and filters one piece; true when it is kept.
bool PreparePiece(std::string_view* piece,
                  WhitespaceHandling whitespace,
                  SplitResult result_type) {
  // Trimming has to come before the test for emptiness, so that a piece of nothing but spaces is
  // dropped under kWantNonEmpty.
  if (whitespace == WhitespaceHandling::kTrimWhitespace)
    *piece = TrimAsciiWhitespace(*piece, kTrimAll);
  return result_type == SplitResult::kWantAll || !piece->empty();
}

// Cuts `input` at each match that `find` reports (position, or npos, from a
// start position) and skips `delimiter_length` bytes after it.
template <typename Output, typename Find>
std::vector<Output> SplitAtMatches(std::string_view input,
                                   Find find,
                                   size_t delimiter_length,
                                   WhitespaceHandling whitespace,
                                   SplitResult result_type) {
  std::vector<Output> pieces;
  size_t start = 0;
  while (true) {
    const size_t end = find(start);
    std::string_view piece = end == std::string_view::npos
                                 ? input.substr(start)
                                 : input.substr(start, end - start);
    if (PreparePiece(&piece, whitespace, result_type))
      pieces.emplace_back(piece);
    // The test comes after the piece is stored, so the text behind the last match counts as a
    // piece even when it is empty: "a," gives "a" and "" under kWantAll.
    if (end == std::string_view::npos)
      break;
    // A match lies wholly inside the input, so `start` is at most input.size() and substr() then
    // gives an empty view instead of throwing. `delimiter_length` must not be 0, or the same
    // position could match forever.
    start = end + delimiter_length;
  }
  return pieces;
}

template <typename Output>
std::vector<Output> DoSplitAtCharacters(std::string_view input,
                                        std::string_view separators,
                                        WhitespaceHandling whitespace,
                                        SplitResult result_type) {
  // Without this return the loop would produce one empty piece for an empty input under kWantAll.
  if (input.empty())
    return {};
  auto find = [&](size_t start) {
    return separators.empty() ? std::string_view::npos
                              : input.find_first_of(separators, start);
  };
  return SplitAtMatches<Output>(input, find, 1, whitespace, result_type);
}

template <typename Pairs>
bool DoSplitIntoKeyValuePairs(std::string_view input,
                              char key_value_delimiter,
                              char pair_delimiter,
                              Pairs* key_value_pairs) {
  key_value_pairs->clear();
  bool success = true;
  // The one-character view points at the parameter, which outlives the loop. Trimming covers the
  // pair as a whole, so spaces next to the key-value delimiter stay in the key or value.
  for (std::string_view pair : SplitStringUsingSubstr(
           input, std::string_view(&pair_delimiter, 1),
           WhitespaceHandling::kTrimWhitespace, SplitResult::kWantNonEmpty)) {
    const size_t end_of_key = pair.find(key_value_delimiter);
    if (end_of_key == std::string_view::npos) {
      // An empty pair holds the place of the malformed one, so results stay in step with the
      // non-empty pairs of the input.
      key_value_pairs->emplace_back();
      success = false;
      continue;
    }
    // Skips the whole run of delimiters: in "b==2" the key ends at 1 and the value starts at 3.
    // Later delimiters belong to the value, so "k=v=w" gives "v=w".
    const size_t start_of_value =
        pair.find_first_not_of(key_value_delimiter, end_of_key);
    std::string_view value = start_of_value == std::string_view::npos
                                 ? std::string_view()
                                 : pair.substr(start_of_value);
    if (value.empty())
      success = false;
    // The pair is stored even when its value is empty. An empty key is not an error: "=1" gives an
    // empty key with the value "1" and leaves `success` alone.
    key_value_pairs->emplace_back(pair.substr(0, end_of_key), value);
  }
  return success;
}

}  // namespace

std::vector<std::string> SplitString(std::string_view input,
                                     std::string_view separators,
                                     WhitespaceHandling whitespace,
                                     SplitResult result_type) {
  return DoSplitAtCharacters<std::string>(input, separators, whitespace,
                                          result_type);
}

std::vector<std::string_view> SplitStringPiece(std::string_view input,
                                               std::string_view separators,
                                               WhitespaceHandling whitespace,
                                               SplitResult result_type) {
  return DoSplitAtCharacters<std::string_view>(input, separators, whitespace,
                                               result_type);
}

std::vector<std::string_view> SplitStringUsingSubstr(
    std::string_view input,
    std::string_view delimiter,
    WhitespaceHandling whitespace,
    SplitResult result_type) {
  // An empty delimiter would match at every position without moving on. The input is returned as
  // it is, before any trimming or filtering.
  if (delimiter.empty())
    return {input};
  // An empty input does enter the loop here, so under kWantAll it gives one empty piece, unlike in
  // SplitString.
  auto find = [&](size_t start) { return input.find(delimiter, start); };
  return SplitAtMatches<std::string_view>(input, find, delimiter.size(),
                                          whitespace, result_type);
}

bool SplitStringIntoKeyValuePairs(std::string_view input,
                                  char key_value_delimiter,
                                  char pair_delimiter,
                                  StringPairs* key_value_pairs) {
  return DoSplitIntoKeyValuePairs(input, key_value_delimiter, pair_delimiter,
                                  key_value_pairs);
}

bool SplitStringIntoKeyValuePairs(std::string_view input,
                                  char key_value_delimiter,
                                  char pair_delimiter,
                                  StringViewPairs* key_value_pairs) {
  return DoSplitIntoKeyValuePairs(input, key_value_delimiter, pair_delimiter,
                                  key_value_pairs);
}

std::optional<std::pair<std::string_view, std::string_view>> SplitStringOnce(
    std::string_view input,
    std::string_view separators) {
  if (input.empty() || separators.empty())
    return std::nullopt;
  const size_t at = input.find_first_of(separators);
  if (at == std::string_view::npos)
    return std::nullopt;
  // `at` is a valid index, so at + 1 is at most the size and the second half may be empty: ":"
  // gives two empty views.
  return std::make_pair(input.substr(0, at), input.substr(at + 1));
}

}  // namespace base
