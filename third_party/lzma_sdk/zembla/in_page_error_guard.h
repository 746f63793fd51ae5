// Runs code that touches mapped file memory and turns an in-page error (the
// device failed or filled up under a mapped view) at an address the caller
// names into a returned status. mingw has no structured exception syntax, so
// a vectored handler moves the faulting thread to a recovery point.
#ifndef THIRD_PARTY_LZMA_SDK_ZEMBLA_IN_PAGE_ERROR_GUARD_H_
#define THIRD_PARTY_LZMA_SDK_ZEMBLA_IN_PAGE_ERROR_GUARD_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace seven_zip {

class InPageErrorGuard {
 public:
  // `body` must be plain code without objects that need destruction on the
  // way out: a caught error leaves it without unwinding.
  using Body = void (*)(void* context);

  // Runs `body`; returns the NTSTATUS of an in-page error raised at an
  // address inside one of `ranges`, or nothing when it returned normally.
  // Other exceptions, and in-page errors elsewhere, are left to the
  // handlers after this one.
  static std::optional<int32_t> Run(
      const std::vector<std::span<const uint8_t>>& ranges,
      Body body,
      void* context);
};

}  // namespace seven_zip

#endif  // THIRD_PARTY_LZMA_SDK_ZEMBLA_IN_PAGE_ERROR_GUARD_H_
