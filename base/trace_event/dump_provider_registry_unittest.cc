#include "base/trace_event/dump_provider_registry.h"

#include <algorithm>
#include <vector>

#include "base/memory/shared_memory_tracker.h"
#include "base/test/check_death.h"
#include "gtest/gtest.h"

namespace base::trace_event {
namespace {

class NullProvider : public DumpProvider {
 public:
  bool WriteDump(const DumpArgs&, ProcessMemoryDump*) override { return true; }
};

// A runner that runs nothing: records only compare runner addresses.
class IdleRunner : public SingleThreadTaskRunner {
 public:
  bool PostDelayedTask(const Location&, OnceClosure, TimeDelta) override {
    return false;
  }
  bool PostNonNestableDelayedTask(const Location&,
                                  OnceClosure,
                                  TimeDelta) override {
    return false;
  }
  bool RunsTasksInCurrentSequence() const override { return false; }
};

// The registry's records of `providers`, in the registry's order.
std::vector<const DumpProviderRecord*> RecordsOf(
    const std::vector<const DumpProvider*>& providers) {
  std::vector<const DumpProviderRecord*> records;
  for (const SharedRef<DumpProviderRecord>& record :
       DumpProviderRegistry::Instance().Records()) {
    if (std::find(providers.begin(), providers.end(), record->provider()) !=
        providers.end()) {
      records.push_back(record.get());
    }
  }
  return records;
}

TEST(DumpProviderRegistryTest, RecordsAreOrderedAndNeverDuplicated) {
  // Registrations are never removed, so the providers and runners live as
  // long as the process and a repeated run registers the same ones again.
  static NullProvider* const providers = new NullProvider[3];
  static const SharedRef<SingleThreadTaskRunner>* const runner_ref =
      new SharedRef<SingleThreadTaskRunner>(new IdleRunner());
  SingleThreadTaskRunner* const runner = runner_ref->get();
  NullProvider* const low = &providers[0];
  NullProvider* const mid = &providers[1];
  NullProvider* const high = &providers[2];
  RegisterDumpProvider(mid, "PartitionAlloc", nullptr);
  RegisterDumpProvider(high, "SomeBrowserComponent", nullptr);
  RegisterDumpProvider(low, "Malloc", *runner_ref);
  // The same provider and runner again: no second record.
  RegisterDumpProvider(mid, "PartitionAlloc", nullptr);
  RegisterDumpProvider(low, "Malloc", *runner_ref);
  // The same provider on another runner (none) is another record.
  RegisterDumpProvider(low, "Malloc", nullptr);

  const std::vector<const DumpProviderRecord*> records =
      RecordsOf({low, mid, high});
  ASSERT_EQ(records.size(), 4u);
  // The record with a runner first, then higher provider addresses first.
  EXPECT_EQ(records[0]->provider(), low);
  EXPECT_EQ(records[0]->task_runner(), runner);
  EXPECT_EQ(records[1]->provider(), high);
  EXPECT_EQ(records[2]->provider(), mid);
  EXPECT_EQ(records[3]->provider(), low);
  EXPECT_EQ(records[3]->task_runner(), nullptr);
  for (const DumpProviderRecord* record : records)
    EXPECT_EQ(record->options(), 1);
  EXPECT_EQ(records[1]->name(), "SomeBrowserComponent");
  EXPECT_FALSE(records[1]->allowed_in_background());
  EXPECT_TRUE(records[2]->allowed_in_background());
  EXPECT_TRUE(records[3]->allowed_in_background());
  // The record holds a reference on the runner, beside this test's.
  EXPECT_FALSE(runner->HasOneRef());
}

TEST(DumpProviderRegistryTest, ThisSystemsProvidersMayDumpInBackground) {
  for (const char* name :
       {"Malloc", "PartitionAlloc", "PartitionAlloc.AddressSpace",
        "SharedMemoryTracker"}) {
    EXPECT_TRUE(IsProviderAllowedInBackground(name)) << name;
  }
  for (const char* name : {"", "malloc", "PartitionAlloc.", "PartitionAllocX",
                           "SharedMemoryTracke", "SharedMemoryTrackers"}) {
    EXPECT_FALSE(IsProviderAllowedInBackground(name)) << name;
  }
}

TEST(DumpProviderRegistryDeathTest, ANullNameEndsTheProcess) {
  EXPECT_CHECK_DEATH(IsProviderAllowedInBackground(nullptr));
}

TEST(DumpProviderRegistryTest, TheSharedMemoryTrackerRegistersOnFirstUse) {
  SharedMemoryTracker* tracker = SharedMemoryTracker::GetInstance();
  const std::vector<const DumpProviderRecord*> records = RecordsOf({tracker});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->name(), "SharedMemoryTracker");
  EXPECT_EQ(records[0]->task_runner(), nullptr);
  EXPECT_TRUE(records[0]->allowed_in_background());
  EXPECT_EQ(records[0]->options(), 1);
}

}  // namespace
}  // namespace base::trace_event
