/*
 * Turns bytes into Base64 text and back. The encoders that return a string go through the
 * appending one, which grows the string and lets either simdutf or the table loop fill the new
 * tail, as a feature flag decides. The URL-safe form rewrites that finished text. Decoding has one
 * engine, which fills a caller's buffer; the vector form allocates the buffer for it and trims it
 * to the count written.
 */
#include "base/base64.h"

#include <simdutf.h>

#include <limits>

#include "base/check.h"
#include "base/check_op.h"
#include "base/feature_list.h"
#include "base/features.h"
#include "base/strings/string_util.h"

namespace base {

namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of each alphabet character; 0xFF for every other byte.
constexpr struct DecodeTable {
  // One entry for each possible byte, so a lookup by unsigned char needs no range check.
  uint8_t values[256];
  constexpr DecodeTable() : values() {
    for (uint8_t& value : values) {
      value = 0xFF;
    }
    for (int i = 0; i < 64; ++i) {
      values[static_cast<unsigned char>(kAlphabet[i])] =
          static_cast<uint8_t>(i);
    }
  }
} kDecodeTable;

}  // namespace

size_t Base64EncodeInto(std::span<char> output,
                        std::span<const uint8_t> input) {
  const size_t size = input.size();
  CHECK(output.size() >= Base64EncodedLength(size));
  char* out = output.data();
  const uint8_t* in = input.data();
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t group = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) |
                     uint32_t{in[i + 2]};
    *out++ = kAlphabet[(group >> 18) & 63];
    *out++ = kAlphabet[(group >> 12) & 63];
    *out++ = kAlphabet[(group >> 6) & 63];
    *out++ = kAlphabet[group & 63];
  }
  // One byte left gives two characters and two "=". For "f" (102), 102 >> 2 is 25, "Z", and (102 &
  // 3) << 4 is 32, "g", hence "Zg==".
  if (size - i == 1) {
    *out++ = kAlphabet[in[i] >> 2];
    *out++ = kAlphabet[(in[i] & 3) << 4];
    *out++ = '=';
    *out++ = '=';
  } else if (size - i == 2) {
    *out++ = kAlphabet[in[i] >> 2];
    *out++ = kAlphabet[((in[i] & 3) << 4) | (in[i + 1] >> 4)];
    *out++ = kAlphabet[(in[i + 1] & 15) << 2];
    *out++ = '=';
  }
  return static_cast<size_t>(out - output.data());
}

void Base64Encode(std::span<const uint8_t> input, std::string* output) {
  // Three quarters of 2^64 bytes or more would not have a size.
  CHECK(input.size() <= std::numeric_limits<size_t>::max() / 4 * 3);
  const size_t old_size = output->size();
  const size_t encoded_length = Base64EncodedLength(input.size());
  // This may move the string's storage, so `input` must not view `output`, and `tail` is computed
  // only afterwards.
  output->resize(old_size + encoded_length);
  char* tail = output->data() + old_size;
  // Both engines write the same text; simdutf picks the fastest kernel for
  // the processor on its first call.
  const size_t written =
      FeatureList::IsEnabled(features::kSimdutfBase64Encode)
          ? simdutf::binary_to_base64(
                reinterpret_cast<const char*>(input.data()), input.size(), tail)
          : Base64EncodeInto(std::span<char>(tail, encoded_length), input);
  // A smaller count would leave NUL characters from the resize at the end of the text.
  CHECK_EQ(written, encoded_length);
}

std::string Base64Encode(std::span<const uint8_t> input) {
  std::string output;
  Base64Encode(input, &output);
  return output;
}

std::string Base64Encode(std::string_view input) {
  return Base64Encode(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(input.data()), input.size()));
}

void Base64UrlEncode(std::span<const uint8_t> input,
                     Base64UrlEncodePolicy policy,
                     std::string* output) {
  // Encoding into a separate string first lets `input` view the old content of `output`.
  std::string encoded = Base64Encode(input);
  *output = std::move(encoded);
  ReplaceChars(*output, "+", "-", output);
  ReplaceChars(*output, "/", "_", output);
  if (policy == Base64UrlEncodePolicy::kOmitPadding) {
    // For "-_8=" the last other character is at index 2, so 3 characters stay. Empty text has
    // none, and npos + 1 must not be relied on as a size.
    size_t end = output->find_last_not_of('=');
    output->resize(end == std::string::npos ? 0 : end + 1);
  }
}

std::optional<size_t> Base64DecodeInto(std::span<uint8_t> output,
                                       std::string_view input) {
  size_t length = input.size();
  if (length == 0) {
    return 0;
  }
  if (length < 4 || length % 4 != 0) {
    return std::nullopt;
  }
  // Comes after the length test, so text of a bad length returns nothing instead of crashing.
  // Eight characters require 8 bytes of room, though at most 6 are written.
  CHECK(output.size() >= length / 4 * 3 + 2);
  // At most two "=" are dropped. A third stays in the text and fails the table lookup below.
  if (input[length - 1] == '=') {
    --length;
    if (input[length - 1] == '=') {
      --length;
    }
  }
  const unsigned char* in =
      reinterpret_cast<const unsigned char*>(input.data());
  uint8_t* out = output.data();
  size_t i = 0;
  for (; i + 4 <= length; i += 4) {
    uint8_t a = kDecodeTable.values[in[i]];
    uint8_t b = kDecodeTable.values[in[i + 1]];
    uint8_t c = kDecodeTable.values[in[i + 2]];
    uint8_t d = kDecodeTable.values[in[i + 3]];
    // Valid values are at most 63 and 0xFF has its top bit set, so one test of the combined bits
    // finds a bad character among the four.
    if ((a | b | c | d) & 0x80) {
      return std::nullopt;
    }
    *out++ = static_cast<uint8_t>((a << 2) | (b >> 4));
    *out++ = static_cast<uint8_t>((b << 4) | (c >> 2));
    *out++ = static_cast<uint8_t>((c << 6) | d);
  }
  const size_t rest = length - i;
  if (rest == 1) {
    return std::nullopt;
  }
  // Two characters carry one byte and three carry two. For "Zg==", (25 << 2) | (32 >> 4) is 102,
  // "f".
  if (rest >= 2) {
    uint8_t a = kDecodeTable.values[in[i]];
    uint8_t b = kDecodeTable.values[in[i + 1]];
    if ((a | b) & 0x80) {
      return std::nullopt;
    }
    *out++ = static_cast<uint8_t>((a << 2) | (b >> 4));
    if (rest == 3) {
      uint8_t c = kDecodeTable.values[in[i + 2]];
      if (c & 0x80) {
        return std::nullopt;
      }
      *out++ = static_cast<uint8_t>((b << 4) | (c >> 2));
    }
  }
  return static_cast<size_t>(out - output.data());
}

std::optional<std::vector<uint8_t>> Base64Decode(std::string_view input) {
  std::vector<uint8_t> bytes(input.size() / 4 * 3 + 2);
  std::optional<size_t> written = Base64DecodeInto(bytes, input);
  if (!written) {
    return std::nullopt;
  }
  bytes.resize(*written);
  return bytes;
}

}  // namespace base
