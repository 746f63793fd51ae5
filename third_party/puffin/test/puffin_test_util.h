#ifndef THIRD_PARTY_PUFFIN_TEST_PUFFIN_TEST_UTIL_H_
#define THIRD_PARTY_PUFFIN_TEST_PUFFIN_TEST_UTIL_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace puffin::test {

std::vector<uint8_t> ReadFixture(std::string_view name);

// Puffs a whole deflate stream; nothing when the puffer refuses it. `end_bit`
// receives the bit offset where the puffer stopped.
std::optional<std::vector<uint8_t>> Puff(const std::vector<uint8_t>& deflate,
                                         uint64_t* end_bit = nullptr);
// Huffs a whole puff into at most `max_size` bytes.
std::optional<std::vector<uint8_t>> Huff(const std::vector<uint8_t>& puff,
                                         size_t max_size);
// Inflates a puff by following its records, independently of the huffer.
std::optional<std::vector<uint8_t>> InflatePuff(
    const std::vector<uint8_t>& puff);

}  // namespace puffin::test

#endif  // THIRD_PARTY_PUFFIN_TEST_PUFFIN_TEST_UTIL_H_
