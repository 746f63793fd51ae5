/*
 * Implements the reference count of driver objects and the refusing defaults that a subclass keeps
 * unless it overrides serialization.
 */
#include "mojo/core/driver_object.h"

#include <limits>

#include "base/check.h"
#include "base/win/scoped_handle.h"

namespace mojo::core {

void DriverObject::AcquireRef() {
  const int32_t before = ref_count_.fetch_add(1, std::memory_order_relaxed);
  CHECK(before >= 1 && before != std::numeric_limits<int32_t>::max());
}

void DriverObject::ReleaseRef() {
  // fetch_sub returns the count before the decrement, so 1 means the last reference has gone.
  // Acquire-release ordering makes other threads' earlier writes visible before the delete.
  if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1)
    delete this;
}

bool DriverObject::GetSerializedDimensions(const Transport*,
                                           size_t*,
                                           size_t*) {
  return false;
}

bool DriverObject::Serialize(const Transport*,
                             std::span<uint8_t>,
                             std::span<base::win::ScopedHandle>) {
  return false;
}

}  // namespace mojo::core
