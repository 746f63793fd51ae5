/*
 * Keeps a one-dimensional SAFEARRAY locked for the life of a scope object that exposes its raw
 * element memory and count; `Lock` tests the dimensions and element type before taking the lock,
 * so a refusal leaves the array unlocked.
 */
#include "base/win/scoped_safearray.h"

#include <utility>

namespace base::win {

std::optional<SafeArrayLockScope> SafeArrayLockScope::Lock(
    SAFEARRAY* array,
    VARTYPE expected_type) {
  if (!array || ::SafeArrayGetDim(array) != 1)
    return std::nullopt;
  VARTYPE type = VT_EMPTY;
  if (FAILED(::SafeArrayGetVartype(array, &type)) || type != expected_type)
    return std::nullopt;
  void* data = nullptr;
  if (FAILED(::SafeArrayAccessData(array, &data)))
    return std::nullopt;
  LONG lower = 0;
  LONG upper = -1;
  if (FAILED(::SafeArrayGetLBound(array, 1, &lower)) ||
      FAILED(::SafeArrayGetUBound(array, 1, &upper))) {
    lower = 0;
    upper = -1;
  }
  // Both bounds are inclusive: 5 to 7 gives 7 - 5 + 1 = 3, while the fallback 0 to -1 gives 0.
  const LONG count = upper - lower + 1;
  return SafeArrayLockScope(array, type, data,
                            count > 0 ? static_cast<size_t>(count) : 0);
}

SafeArrayLockScope::SafeArrayLockScope(SAFEARRAY* array,
                                       VARTYPE type,
                                       void* data,
                                       size_t count)
    : array_(array), type_(type), data_(data), count_(count) {}

// Emptying `other.array_` stops the source's destructor from unlocking a second time.
SafeArrayLockScope::SafeArrayLockScope(SafeArrayLockScope&& other) noexcept
    : array_(std::exchange(other.array_, nullptr)),
      type_(other.type_),
      data_(std::exchange(other.data_, nullptr)),
      count_(std::exchange(other.count_, 0)) {}

SafeArrayLockScope::~SafeArrayLockScope() {
  if (array_)
    ::SafeArrayUnaccessData(array_);
}

}  // namespace base::win
