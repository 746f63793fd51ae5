// Hashes that turn names into histogram samples.
#ifndef BASE_METRICS_METRICS_HASHES_H_
#define BASE_METRICS_METRICS_HASHES_H_

#include <cstdint>
#include <string_view>

namespace base {

// The first four bytes of the SHA-1 digest of `name`, little-endian.
uint32_t HashNameFirst4Bytes(std::string_view name);

// The first four bytes of the MD5 digest of `name`, big-endian: the sample
// of name-keyed sparse histograms.
uint32_t HashNameAs32Bits(std::string_view name);

}  // namespace base

#endif  // BASE_METRICS_METRICS_HASHES_H_
