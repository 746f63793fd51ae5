// The process-wide registry of memory-dump providers: one record per
// provider and task runner, kept in a fixed order, never removed.
#ifndef BASE_TRACE_EVENT_DUMP_PROVIDER_REGISTRY_H_
#define BASE_TRACE_EVENT_DUMP_PROVIDER_REGISTRY_H_

#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

#include "allocator/raw_ptr.h"
#include "base/memory/ref_counted.h"
#include "base/synchronization/lock.h"
#include "base/task/task_runner.h"
#include "base/trace_event/memory_dump_provider.h"

namespace base::trace_event {

class DumpProviderRecord : public ThreadSafeRefCounted<DumpProviderRecord> {
 public:
  DumpProviderRecord(DumpProvider* provider,
                     uint8_t options,
                     std::string_view name,
                     SharedRef<SingleThreadTaskRunner> task_runner,
                     bool allowed_in_background);
  DumpProviderRecord(const DumpProviderRecord&) = delete;
  DumpProviderRecord& operator=(const DumpProviderRecord&) = delete;

  DumpProvider* provider() const { return provider_.get(); }
  uint8_t options() const { return options_; }
  // A view of the registration's name, which outlives the record.
  std::string_view name() const { return name_; }
  SingleThreadTaskRunner* task_runner() const { return task_runner_.get(); }
  bool allowed_in_background() const { return allowed_in_background_; }

 private:
  friend class ThreadSafeRefCounted<DumpProviderRecord>;
  ~DumpProviderRecord();

  partition_alloc::raw_ptr<DumpProvider> provider_;
  uint8_t options_;
  std::string_view name_;
  SharedRef<SingleThreadTaskRunner> task_runner_;
  bool allowed_in_background_;
};

class DumpProviderRegistry {
 public:
  // Created on first use, never destroyed.
  static DumpProviderRegistry& Instance();

  DumpProviderRegistry(const DumpProviderRegistry&) = delete;
  DumpProviderRegistry& operator=(const DumpProviderRegistry&) = delete;

  // False when a record of the same provider and task runner is there.
  bool Insert(SharedRef<DumpProviderRecord> record);
  // The records in their order: task runner, then provider, higher address
  // first, so records without a task runner come last.
  std::vector<SharedRef<DumpProviderRecord>> Records() const;

 private:
  DumpProviderRegistry();

  struct Order {
    bool operator()(const SharedRef<DumpProviderRecord>& a,
                    const SharedRef<DumpProviderRecord>& b) const;
  };

  mutable Lock lock_;
  std::set<SharedRef<DumpProviderRecord>, Order> records_;
};

// Registers `provider` under `name` (a string that outlives the process's
// use of the registry, normally a literal) with options 1.
void RegisterDumpProvider(DumpProvider* provider,
                          const char* name,
                          SharedRef<SingleThreadTaskRunner> task_runner);

// Whether a provider of `name` may write background dumps; a null name ends
// the process.
bool IsProviderAllowedInBackground(const char* name);

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_DUMP_PROVIDER_REGISTRY_H_
