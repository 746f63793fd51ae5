// Non-cryptographic hashes for in-memory hash tables: FastHash over bytes and
// HashInts64 over a pair of integers. Their algorithms are fixed so tables
// behave the same in every build.
#ifndef BASE_HASH_HASH_H_
#define BASE_HASH_HASH_H_

#include <stdint.h>

#include <span>

namespace base {

// CityHash64 of the bytes.
uint64_t FastHash(std::span<const uint8_t> data);

// The published CityHash64, version 1.1.
uint64_t CityHash64(std::span<const uint8_t> data);

// A fixed linear mix of the four 32-bit halves of `a` and `b`.
uint64_t HashInts64(uint64_t a, uint64_t b);

}  // namespace base

#endif  // BASE_HASH_HASH_H_
