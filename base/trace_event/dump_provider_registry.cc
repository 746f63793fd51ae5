/*
 * Collects memory-dump providers in a locked, ordered set and decides by name which may dump in
 * the background. Registration looks the name up, builds a record and offers it to the
 * process-wide set, which keeps the earlier record when an equal one is there. Readers get a
 * copied list of references, so they can walk it without holding the lock.
 */
#include "base/trace_event/dump_provider_registry.h"

#include <algorithm>
#include <array>
#include <functional>
#include <utility>

#include "base/check.h"

namespace base::trace_event {
namespace {

// The providers of this system that may write background dumps, sorted
// bytewise.
constexpr std::array<std::string_view, 4> kAllowedProviders = {
    "Malloc",
    "PartitionAlloc",
    "PartitionAlloc.AddressSpace",
    "SharedMemoryTracker",
};

}  // namespace

DumpProviderRecord::DumpProviderRecord(
    DumpProvider* provider,
    uint8_t options,
    std::string_view name,
    SharedRef<SingleThreadTaskRunner> task_runner,
    bool allowed_in_background)
    : provider_(provider),
      options_(options),
      name_(name),
      task_runner_(std::move(task_runner)),
      allowed_in_background_(allowed_in_background) {}

DumpProviderRecord::~DumpProviderRecord() = default;

// static
DumpProviderRegistry& DumpProviderRegistry::Instance() {
  // Initialisation of a local static runs once even when threads race to it.
  static DumpProviderRegistry* const registry = new DumpProviderRegistry();
  return *registry;
}

DumpProviderRegistry::DumpProviderRegistry() = default;

bool DumpProviderRegistry::Order::operator()(
    const SharedRef<DumpProviderRecord>& a,
    const SharedRef<DumpProviderRecord>& b) const {
  // `std::greater` gives a total order even for unrelated pointers, which the built-in `>` does
  // not promise.
  const std::greater<const void*> higher_first;
  // Name and options take no part: the same provider and runner under another name still counts as
  // a duplicate.
  if (a->task_runner() != b->task_runner())
    return higher_first(a->task_runner(), b->task_runner());
  return higher_first(a->provider(), b->provider());
}

bool DumpProviderRegistry::Insert(SharedRef<DumpProviderRecord> record) {
  AutoLock auto_lock(lock_);
  return records_.insert(std::move(record)).second;
}

std::vector<SharedRef<DumpProviderRecord>> DumpProviderRegistry::Records()
    const {
  AutoLock auto_lock(lock_);
  return {records_.begin(), records_.end()};
}

void RegisterDumpProvider(DumpProvider* provider,
                          const char* name,
                          SharedRef<SingleThreadTaskRunner> task_runner) {
  // Comes first because it checks for a null name, from which the record's string view must not be
  // built.
  const bool allowed = IsProviderAllowedInBackground(name);
  // Built before the lock is taken; a record that is not inserted is
  // released here.
  SharedRef<DumpProviderRecord> record(new DumpProviderRecord(
      provider, /*options=*/1, name, std::move(task_runner), allowed));
  DumpProviderRegistry::Instance().Insert(std::move(record));
}

bool IsProviderAllowedInBackground(const char* name) {
  CHECK(name);
  // The search relies on the list being sorted and matches whole names: "PartitionAlloc" is found,
  // "PartitionAlloc." is not.
  return std::binary_search(kAllowedProviders.begin(), kAllowedProviders.end(),
                            std::string_view(name));
}

}  // namespace base::trace_event
