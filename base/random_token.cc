/*
 * Builds 128-bit tokens from system random bytes, in one 16-byte draw or two 64-bit draws, takes
 * given halves unless both are zero, and prints a token as fixed-width hexadecimal.
 */
#include "base/random_token.h"

#include <string.h>

#include "base/check.h"
#include "base/rand_util.h"

namespace base {

namespace {

void AppendUpperHex64(uint64_t value, std::string* out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Starts at the top four bits and keeps leading zeros, so 255 becomes 00000000000000FF and the
  // two halves join without a separator.
  for (int shift = 60; shift >= 0; shift -= 4)
    out->push_back(kDigits[(value >> shift) & 0xF]);
}

}  // namespace

// static
RandomToken RandomToken::Create() {
  uint8_t bytes[16];
  FillRandomBytes(bytes, sizeof(bytes));
  uint64_t high;
  uint64_t low;
  // Copying avoids a misaligned or aliasing read of the byte array.
  memcpy(&high, bytes, sizeof(high));
  memcpy(&low, bytes + 8, sizeof(low));
  // All zero would read as "no token" everywhere.
  CHECK(high != 0 || low != 0);
  return RandomToken(high, low);
}

// static
RandomToken RandomToken::CreateFromRandomUint64s() {
  const uint64_t high = RandomUint64();
  const uint64_t low = RandomUint64();
  return RandomToken(high, low);
}

// static
std::optional<RandomToken> RandomToken::FromHalves(uint64_t high,
                                                   uint64_t low) {
  if (high == 0 && low == 0)
    return std::nullopt;
  return RandomToken(high, low);
}

std::string RandomToken::ToString() const {
  std::string text;
  text.reserve(32);
  AppendUpperHex64(high_, &text);
  AppendUpperHex64(low_, &text);
  return text;
}

}  // namespace base
