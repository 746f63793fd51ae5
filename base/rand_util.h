// The system's source of randomness. Every random value comes from the
// operating system's process random-number generator; failing to obtain it
// terminates the process. A cheap non-cryptographic generator seeded from it
// decides which events metrics sample.
#ifndef BASE_RAND_UTIL_H_
#define BASE_RAND_UTIL_H_

#include <stddef.h>
#include <stdint.h>

#include <span>
#include <string>

namespace base {

// Fills the buffer with cryptographically random bytes; never fails.
void FillRandomBytes(std::span<uint8_t> output);
void FillRandomBytes(void* output, size_t length);

// 8 random bytes as a number (machine byte order).
uint64_t RandomUint64();

// A double in [0, 1): the low 53 bits of RandomUint64 times 2^-53.
double RandomDouble();

// A uniformly drawn integer in [min, max], both included.
int RandomInt(int min, int max);

// `length` random bytes.
std::string RandomBytesString(size_t length);

// True with the given probability, from the calling thread's insecure
// generator (seeded on the thread's first use).
bool ShouldSampleMetric(double probability);

// xorshift128+ over a caller-owned state; not for anything secret.
class InsecureRandom {
 public:
  // A state seeded with two RandomUint64 draws.
  InsecureRandom();
  constexpr InsecureRandom(uint64_t a, uint64_t b) : a_(a), b_(b) {}

  uint64_t NextUint64();
  // A double in [0, 1) from the top 53 bits of the next output.
  double NextDouble();
  // True when the next double is below `probability`.
  bool ShouldSample(double probability);

 private:
  uint64_t a_;
  uint64_t b_;
};

namespace internal {

using ProcessPrngFunction = int(__stdcall*)(uint8_t* data, size_t length);

// Loads `library` from the system directory and looks up "ProcessPrng";
// terminates the process when either is missing.
ProcessPrngFunction ResolveProcessPrng(const wchar_t* library);

}  // namespace internal

}  // namespace base

#endif  // BASE_RAND_UTIL_H_
