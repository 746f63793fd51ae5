// The process-wide record of every live shared-memory mapping: its address,
// mapped length and the guid of its section, reported to memory dumps as the
// provider "SharedMemoryTracker".
#ifndef BASE_MEMORY_SHARED_MEMORY_TRACKER_H_
#define BASE_MEMORY_SHARED_MEMORY_TRACKER_H_

#include <cstddef>
#include <map>
#include <optional>

#include "base/random_token.h"
#include "base/synchronization/lock.h"
#include "base/trace_event/memory_dump_provider.h"

namespace base {

class SharedMemoryMapping;

class SharedMemoryTracker : public trace_event::DumpProvider {
 public:
  struct Usage {
    size_t mapped_size;
    std::optional<RandomToken> guid;
  };

  // Created and registered as a dump provider on first use; never
  // destroyed.
  static SharedMemoryTracker* GetInstance();

  SharedMemoryTracker(const SharedMemoryTracker&) = delete;
  SharedMemoryTracker& operator=(const SharedMemoryTracker&) = delete;

  // An entry already present for the mapping's address is kept.
  void IncrementMemoryUsage(const SharedMemoryMapping& mapping);
  // A mapping the tracker does not hold crashes.
  void DecrementMemoryUsage(const SharedMemoryMapping& mapping);

  std::optional<Usage> GetUsageForTesting(const void* address) const;

  // One "shared_memory/<guid>" dump per section, with its resident and
  // mapped bytes, owned by the section's shared global dump.
  bool OnMemoryDump(const trace_event::DumpArgs& args,
                    trace_event::ProcessMemoryDump* dump);
  bool WriteDump(const trace_event::DumpArgs& args,
                 trace_event::ProcessMemoryDump* dump) override;

 private:
  SharedMemoryTracker();
  ~SharedMemoryTracker() override;

  mutable Lock lock_;
  std::map<const void*, Usage> usages_;
};

}  // namespace base

#endif  // BASE_MEMORY_SHARED_MEMORY_TRACKER_H_
