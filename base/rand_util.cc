#include "base/rand_util.h"

#include <windows.h>

#include <limits>

#include "base/check.h"

namespace base {

namespace {

internal::ProcessPrngFunction ProcessPrng() {
  // Resolved once per process; the library is never freed.
  static const internal::ProcessPrngFunction process_prng =
      internal::ResolveProcessPrng(L"bcryptprimitives.dll");
  return process_prng;
}

}  // namespace

namespace internal {

ProcessPrngFunction ResolveProcessPrng(const wchar_t* library) {
  // The system copy only: a library of that name beside the program (or in
  // the current directory) must not be picked up.
  HMODULE module =
      LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  CHECK(module);
  auto function = reinterpret_cast<ProcessPrngFunction>(
      GetProcAddress(module, "ProcessPrng"));
  CHECK(function);
  return function;
}

}  // namespace internal

void FillRandomBytes(std::span<uint8_t> output) {
  FillRandomBytes(output.data(), output.size());
}

void FillRandomBytes(void* output, size_t length) {
  CHECK(ProcessPrng()(static_cast<uint8_t*>(output), length));
}

uint64_t RandomUint64() {
  uint64_t value;
  FillRandomBytes(&value, sizeof(value));
  return value;
}

double RandomDouble() {
  constexpr uint64_t kMantissaMask = (uint64_t{1} << 53) - 1;
  return static_cast<double>(RandomUint64() & kMantissaMask) * 0x1.0p-53;
}

int RandomInt(int min, int max) {
  CHECK(min <= max);
  const uint64_t range =
      static_cast<uint64_t>(static_cast<int64_t>(max) - min + 1);
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Values above the last whole multiple of the range would favour its low
  // end; draw again instead.
  const uint64_t limit = kMax - (kMax % range) - 1;
  uint64_t value;
  do {
    value = RandomUint64();
  } while (value > limit);
  return static_cast<int>(min + static_cast<int64_t>(value % range));
}

std::string RandomBytesString(size_t length) {
  std::string result(length, '\0');
  FillRandomBytes(result.data(), result.size());
  return result;
}

bool ShouldSampleMetric(double probability) {
  // Seeded from the system generator on each thread's first sample.
  thread_local InsecureRandom sampler;
  return sampler.ShouldSample(probability);
}

InsecureRandom::InsecureRandom() {
  a_ = RandomUint64();
  b_ = RandomUint64();
}

uint64_t InsecureRandom::NextUint64() {
  uint64_t t = a_ ^ (a_ << 23);
  t ^= t >> 17;
  t ^= b_ ^ (b_ >> 26);
  a_ = b_;
  b_ = t;
  return t + a_;
}

double InsecureRandom::NextDouble() {
  return static_cast<double>(NextUint64() >> 11) * 0x1.0p-53;
}

bool InsecureRandom::ShouldSample(double probability) {
  return NextDouble() < probability;
}

}  // namespace base
