// Base64 of RFC 4648 (standard alphabet, "=" padding), its URL-safe form, and
// strict decoding that accepts nothing but canonical padded text.
#ifndef BASE_BASE64_H_
#define BASE_BASE64_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

enum class Base64UrlEncodePolicy {
  kIncludePadding = 0,
  kOmitPadding = 1,
};

// Characters that encoding `input_size` bytes produces.
constexpr size_t Base64EncodedLength(size_t input_size) {
  return (input_size + 2) / 3 * 4;
}

std::string Base64Encode(std::span<const uint8_t> input);
std::string Base64Encode(std::string_view input);
// Appends the encoding to `output`, leaving what it held.
void Base64Encode(std::span<const uint8_t> input, std::string* output);

// "-" and "_" for "+" and "/"; `output` is replaced.
void Base64UrlEncode(std::span<const uint8_t> input,
                     Base64UrlEncodePolicy policy,
                     std::string* output);

// Empty when `input` is not strictly valid: its length must be a multiple of
// 4 with at most two "=" at the end, and every other character must be of
// the alphabet (no white space, no URL-safe characters).
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view input);

// Writes the encoding into `output`, which holds at least
// Base64EncodedLength(input.size()) characters; returns the count written.
size_t Base64EncodeInto(std::span<char> output, std::span<const uint8_t> input);

// Decodes under the rules of Base64Decode into `output`, which holds at least
// input.size() / 4 * 3 + 2 bytes; the count written, or nothing on error.
std::optional<size_t> Base64DecodeInto(std::span<uint8_t> output,
                                       std::string_view input);

}  // namespace base

#endif  // BASE_BASE64_H_
