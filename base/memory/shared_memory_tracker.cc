/*
 * Keeps a map from mapping address to size and section guid and turns it into memory-dump entries.
 * GetInstance() builds and registers the tracker, increments and decrements edit the map, and
 * WriteDump() hands over to OnMemoryDump(), which walks it. The walk holds lock_ throughout, so an
 * edit from another thread waits until the dump is done.
 */
#include "base/memory/shared_memory_tracker.h"

#include "base/check.h"
#include "base/memory/shared_memory_mapping.h"
#include "base/trace_event/dump_provider_registry.h"
#include "base/trace_event/process_memory_dump.h"

namespace base {

// static
SharedMemoryTracker* SharedMemoryTracker::GetInstance() {
  // The initializer of a function-local static runs once even when threads race to the first call,
  // so the provider is not registered twice here.
  static SharedMemoryTracker* const tracker = [] {
    auto* created = new SharedMemoryTracker();
    trace_event::RegisterDumpProvider(created, "SharedMemoryTracker", nullptr);
    return created;
  }();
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
  // Increments are not counted per address: after two for one address, the second decrement stops
  // here.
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

bool SharedMemoryTracker::OnMemoryDump(const trace_event::DumpArgs& args,
                                       trace_event::ProcessMemoryDump* dump) {
  AutoLock lock(lock_);
  // The map is ordered by address, so among views of one section the lowest address supplies the
  // numbers.
  for (const auto& [address, usage] : usages_) {
    // A mapping without a section guid cannot be named.
    if (!usage.guid)
      continue;
    const std::string name = "shared_memory/" + usage.guid->ToString();
    // Two mappings of one section share the name; the first one counts.
    if (dump->GetAllocatorDump(name))
      continue;
    const size_t resident =
        trace_event::CountResidentBytesPageAligned(address, usage.mapped_size)
            .value_or(usage.mapped_size);
    trace_event::AllocatorDump* local = dump->CreateAllocatorDump(name);
    local->AddScalar("size", "bytes", resident);
    local->AddScalar("virtual_size", "bytes", usage.mapped_size);
    // The id is derived from the name alone, so dumps of one section meet at the same global id.
    trace_event::AllocatorDump* global = dump->CreateSharedGlobalAllocatorDump(
        trace_event::HashNameToUint64(name));
    global->AddScalar("size", "bytes", resident);
    dump->AddDumpEdge(local->id(), global->id());
  }
  return true;
}

bool SharedMemoryTracker::WriteDump(const trace_event::DumpArgs& args,
                                    trace_event::ProcessMemoryDump* dump) {
  return OnMemoryDump(args, dump);
}

}  // namespace base
