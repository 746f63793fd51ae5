#include "base/memory/shared_memory_tracker.h"

#include "base/check.h"
#include "base/memory/shared_memory_mapping.h"

namespace base {

// static
SharedMemoryTracker* SharedMemoryTracker::GetInstance() {
  static SharedMemoryTracker* const tracker = new SharedMemoryTracker();
  return tracker;
}

SharedMemoryTracker::SharedMemoryTracker() = default;
SharedMemoryTracker::~SharedMemoryTracker() = default;

void SharedMemoryTracker::IncrementMemoryUsage(
    const SharedMemoryMapping& mapping) {
  AutoLock lock(lock_);
  usages_.try_emplace(mapping.raw_memory_ptr(),
                      Usage{mapping.mapped_size(), mapping.guid()});
}

void SharedMemoryTracker::DecrementMemoryUsage(
    const SharedMemoryMapping& mapping) {
  AutoLock lock(lock_);
  const auto it = usages_.find(mapping.raw_memory_ptr());
  CHECK(it != usages_.end());
  usages_.erase(it);
}

std::optional<SharedMemoryTracker::Usage>
SharedMemoryTracker::GetUsageForTesting(const void* address) const {
  AutoLock lock(lock_);
  const auto it = usages_.find(address);
  if (it == usages_.end())
    return std::nullopt;
  return it->second;
}

}  // namespace base
