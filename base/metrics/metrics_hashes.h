// Hashes that turn names into histogram identities and samples.
#ifndef BASE_METRICS_METRICS_HASHES_H_
#define BASE_METRICS_METRICS_HASHES_H_

#include <cstdint>
#include <string_view>

namespace base {

// The first 8 bytes of the MD5 digest of `name`, big-endian: a histogram's
// identity, the key of the statistics recorder and the id written into its
// sample stores.
uint64_t HashHistogramName(std::string_view name);
// The same hash under the name code outside the histograms knows it by.
inline uint64_t HashMetricName(std::string_view name) {
  return HashHistogramName(name);
}

// The first four bytes of the SHA-1 digest of `name`, little-endian.
uint32_t HashNameFirst4Bytes(std::string_view name);

// The first four bytes of the MD5 digest of `name`, big-endian: the sample
// of name-keyed sparse histograms.
uint32_t HashNameAs32Bits(std::string_view name);

}  // namespace base

#endif  // BASE_METRICS_METRICS_HASHES_H_
