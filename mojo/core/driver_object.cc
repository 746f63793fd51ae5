#include "mojo/core/driver_object.h"

#include <limits>

#include "base/check.h"

namespace mojo::core {

void DriverObject::AcquireRef() {
  const int32_t before = ref_count_.fetch_add(1, std::memory_order_relaxed);
  CHECK(before >= 1 && before != std::numeric_limits<int32_t>::max());
}

void DriverObject::ReleaseRef() {
  if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1)
    delete this;
}

}  // namespace mojo::core
