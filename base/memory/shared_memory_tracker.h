// The process-wide record of every live shared-memory mapping: its address,
// mapped length and the guid of its section, for the memory-dump service.
#ifndef BASE_MEMORY_SHARED_MEMORY_TRACKER_H_
#define BASE_MEMORY_SHARED_MEMORY_TRACKER_H_

#include <cstddef>
#include <map>
#include <optional>

#include "base/random_token.h"
#include "base/synchronization/lock.h"

namespace base {

class SharedMemoryMapping;

class SharedMemoryTracker {
 public:
  struct Usage {
    size_t mapped_size;
    std::optional<RandomToken> guid;
  };

  // Created on first use and never destroyed.
  static SharedMemoryTracker* GetInstance();

  SharedMemoryTracker(const SharedMemoryTracker&) = delete;
  SharedMemoryTracker& operator=(const SharedMemoryTracker&) = delete;

  // An entry already present for the mapping's address is kept.
  void IncrementMemoryUsage(const SharedMemoryMapping& mapping);
  // A mapping the tracker does not hold crashes.
  void DecrementMemoryUsage(const SharedMemoryMapping& mapping);

  std::optional<Usage> GetUsageForTesting(const void* address) const;

 private:
  SharedMemoryTracker();
  ~SharedMemoryTracker();

  mutable Lock lock_;
  std::map<const void*, Usage> usages_;
};

}  // namespace base

#endif  // BASE_MEMORY_SHARED_MEMORY_TRACKER_H_
