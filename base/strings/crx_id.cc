/*
 * Tests the length before the content, so a text of another size is refused without a look at its
 * letters.
 */
#include "base/strings/crx_id.h"

#include <algorithm>

#include "base/strings/string_util.h"

namespace base {

namespace {

constexpr size_t kCrxIdLength = 32;

}  // namespace

bool IsValidCrxId(std::string_view text) {
  if (text.size() != kCrxIdLength)
    return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    c = ToLowerAscii(c);
    return c >= 'a' && c <= 'p';
  });
}

}  // namespace base
