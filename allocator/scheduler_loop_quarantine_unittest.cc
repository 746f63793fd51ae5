/*
 * Checks the quarantine through the roots and thread caches that own its branches. Blocks are
 * freed with FreeWithQuarantine() or given up by ReallocWithQuarantine(), and the outcome is read
 * from the branch's entries, the root's quarantine counters and its allocation statistics. Slots
 * in a branch still count as allocated, so allocated_bytes shows when they are really released.
 * Cases on a root branch create their own roots, while the thread branch case uses one static root
 * and runs on a thread of its own.
 */
#include "allocator/scheduler_loop_quarantine.h"

#include <string.h>

#include <algorithm>

#include <set>
#include <thread>

#include "allocator/partition_root.h"
#include "allocator/raw_ptr.h"
#include "allocator/thread_cache.h"
#include "gtest/gtest.h"

namespace partition_alloc {
namespace {

// A root with its branches is initialised before any code runs, as the
// malloc root must be.
constinit PartitionRoot g_constant_root;

// The other fields keep their defaults: no zapping, no tie to tasks, and slots up to 0xF0000
// bytes.
SchedulerLoopQuarantineConfig Enabled(uint64_t capacity) {
  SchedulerLoopQuarantineConfig config;
  config.enable = true;
  config.capacity = capacity;
  return config;
}

PartitionRoot* RootWithBranch(const SchedulerLoopQuarantineConfig& config,
                              bool brp = false) {
  PartitionRootOptions options;
  options.root_branch_config = config;
  options.backup_ref_ptr = brp;
  return new PartitionRoot(options);
}

// The root under cache index 0, whose thread branches wait for tasks.
PartitionRoot* TaskRoot() {
  static PartitionRoot* const root = [] {
    PartitionRootOptions options;
    options.thread_cache = true;
    options.thread_cache_index = 0;
    options.thread_branch_config = Enabled(4096);
    options.thread_branch_config.pause_outside_tasks = true;
    return new PartitionRoot(options);
  }();
  return root;
}

// Reads the root that was initialised at compile time, so its default members must already form a
// usable, disabled branch.
TEST(SchedulerLoopQuarantineTest, ARootStartsWithDisabledBranches) {
  EXPECT_FALSE(g_constant_root.root_branch().enabled());
  EXPECT_EQ(g_constant_root.root_branch().config().largest_slot_size, 0xF0000u);
  EXPECT_EQ(g_constant_root.quarantine_root().root, &g_constant_root);
}

// An enabled branch of capacity 0 is smaller than any slot, so the slot bypasses it and adds one
// miss.
TEST(SchedulerLoopQuarantineTest, WithoutCapacityEverySlotIsFreedAndMissed) {
  PartitionRoot* root = RootWithBranch(Enabled(0));
  void* block = root->Alloc(100);
  PartitionRoot::FreeWithQuarantine(block);
  EXPECT_EQ(root->quarantine_root().miss_count.load(), 1u);
  EXPECT_EQ(root->root_branch().entry_count(), 0u);
  EXPECT_EQ(root->GetStats().allocated_bytes, 0u);
  // The slot was not held back, so the next request of the same size gets it again.
  EXPECT_EQ(root->Alloc(100), block);
}

TEST(SchedulerLoopQuarantineTest, CapacityBoundsTheSlotsHeld) {
  SchedulerLoopQuarantineConfig config = Enabled(1000);
  config.zapping = true;
  PartitionRoot* root = RootWithBranch(config);
  void* blocks[4];
  for (void*& block : blocks)
    block = root->Alloc(256);
  for (int i = 0; i < 3; ++i)
    PartitionRoot::FreeWithQuarantine(blocks[i]);
  SchedulerLoopQuarantineBranch& branch = root->root_branch();
  EXPECT_EQ(branch.entry_count(), 3u);
  // Three slots of 256 bytes fit into 1000; a fourth would make 1024.
  EXPECT_EQ(branch.size(), 768u);
  EXPECT_EQ(root->GetStats().allocated_bytes, 4 * 256u);
  // This root keeps no reference counts, so the fill reaches the last byte of the slot.
  for (int i = 0; i < 256; ++i)
    ASSERT_EQ(static_cast<uint8_t*>(blocks[0])[i], 0xCD) << i;
  // The fourth makes room by releasing one of the three.
  PartitionRoot::FreeWithQuarantine(blocks[3]);
  // Room is made down to 1000 - 256 = 744 bytes. One of the three slots has to go, which leaves
  // 512, and the new one brings the size back to 768.
  EXPECT_EQ(branch.entry_count(), 3u);
  EXPECT_EQ(root->GetStats().allocated_bytes, 3 * 256u);
  // The slot released cannot be blocks[3], because room is made before it is added.
  void* reused = root->Alloc(256);
  EXPECT_TRUE(reused == blocks[0] || reused == blocks[1] ||
              reused == blocks[2]);
  SchedulerLoopQuarantineRoot& counters = root->quarantine_root();
  EXPECT_EQ(counters.count.load(), 3u);
  EXPECT_EQ(counters.size_in_bytes.load(), 768u);
  // The cumulative counters are not lowered by a release: four slots of 256 bytes make 1024.
  EXPECT_EQ(counters.cumulative_count.load(), 4u);
  EXPECT_EQ(counters.cumulative_size_in_bytes.load(), 1024u);
  branch.Purge(0);
  EXPECT_EQ(branch.entry_count(), 0u);
  EXPECT_EQ(counters.count.load(), 0u);
  // What remains is `reused`, which was never freed.
  EXPECT_EQ(root->GetStats().allocated_bytes, 256u);
  // Direct maps and disabled branches free at once.
  void* large = root->Alloc(0x200000);
  PartitionRoot::FreeWithQuarantine(large);
  EXPECT_EQ(root->GetStats().direct_map_bytes, 0u);
}

TEST(SchedulerLoopQuarantineTest, ReconfiguringAnEnabledBranchEmptiesIt) {
  PartitionRoot* root = RootWithBranch(Enabled(1 << 20));
  for (int i = 0; i < 40; ++i)
    PartitionRoot::FreeWithQuarantine(root->Alloc(32 * (i + 1)));
  // The requests add up to 26240 bytes, far below the 1 MiB capacity, so nothing has been released
  // yet.
  EXPECT_EQ(root->root_branch().entry_count(), 40u);
  root->root_branch().Configure(&root->quarantine_root(), Enabled(4096));
  EXPECT_EQ(root->root_branch().entry_count(), 0u);
  EXPECT_EQ(root->GetStats().allocated_bytes, 0u);
  EXPECT_EQ(root->quarantine_root().size_in_bytes.load(), 0u);
}

// Runs on a new thread, whose cache and branch start out unused. The branch begins outside any
// task and therefore paused.
TEST(SchedulerLoopQuarantineTest, AThreadBranchHoldsSlotsOnlyInsideTasks) {
  PartitionRoot* root = TaskRoot();
  std::thread([root] {
    ASSERT_TRUE(HasThreadCacheRoot());
    ThreadCache* cache = CurrentThreadCache();
    ASSERT_NE(cache, nullptr);
    SchedulerLoopQuarantineBranch& branch = cache->branch();
    PartitionRoot::FreeWithQuarantine(root->Alloc(100));
    // Outside a task the pause count is 1, so the slot was freed at once.
    EXPECT_EQ(branch.entry_count(), 0u);
    branch.EnterTask();
    PartitionRoot::FreeWithQuarantine(root->Alloc(100));
    branch.EnterTask();
    PartitionRoot::FreeWithQuarantine(root->Alloc(600));
    branch.LeaveTask();
    // The inner LeaveTask() only lowered the purge depth from 2 to 1, so the slots of both levels
    // are still held.
    EXPECT_EQ(branch.entry_count(), 2u);
    // Read just before the outermost task ends, so that the comparison shows only what the purge
    // adds to the cache.
    const uint8_t cached = cache->bucket(6).count;
    branch.LeaveTask();
    // Released at the outermost task's end: small slots into the cache.
    EXPECT_EQ(branch.entry_count(), 0u);
    EXPECT_EQ(cache->bucket(6).count, cached + 1);
    EXPECT_EQ(root->quarantine_root().count.load(), 0u);
    // Purge at task end alone accepts slots outside tasks too.
    SchedulerLoopQuarantineConfig config = Enabled(4096);
    config.purge_at_task_end = true;
    // Dropping pause_outside_tasks outside a task also takes back the pause it had counted;
    // otherwise the next free would still bypass the branch.
    branch.Configure(&root->quarantine_root(), config);
    PartitionRoot::FreeWithQuarantine(root->Alloc(100));
    EXPECT_EQ(branch.entry_count(), 1u);
    branch.EnterTask();
    branch.LeaveTask();
    EXPECT_EQ(branch.entry_count(), 0u);
  }).join();
}

// While a reference remains, the freed slot waits on its count and not in the branch. The free
// must leave a mark on it, so that the last release hands the slot to the branch instead of its
// free list.
TEST(SchedulerLoopQuarantineTest, ALastReleaseAfterAQuarantinedFreeQuarantines) {
  PartitionRoot* root = RootWithBranch(Enabled(1 << 20), /*brp=*/true);
  auto* block = static_cast<char*>(root->Alloc(100));
  raw_ptr<char> dangling = block;
  PartitionRoot::FreeWithQuarantine(block);
  EXPECT_EQ(root->GetStats().brp_quarantined_count, 1u);
  EXPECT_EQ(root->root_branch().entry_count(), 0u);
  dangling = nullptr;
  EXPECT_EQ(root->GetStats().brp_quarantined_count, 0u);
  // The release moved the slot from one quarantine to the other, so it is still allocated as far
  // as the root's statistics go.
  EXPECT_EQ(root->root_branch().entry_count(), 1u);
  // Without references the slot goes to the branch at once.
  PartitionRoot::FreeWithSizeWithQuarantine(root->Alloc(100), 100);
  EXPECT_EQ(root->root_branch().entry_count(), 2u);
  root->root_branch().Purge(0);
  EXPECT_EQ(root->GetStats().allocated_bytes, 0u);
}

TEST(SchedulerLoopQuarantineTest, AReallocQuarantinesTheBlockItGivesUp) {
  struct Case {
    size_t from, to;
    bool moves;   // a new block is returned
    bool held;    // the old slot waits in the branch afterwards
  } cases[] = {
      {100, 4000, true, true},   // moved
      {100, 110, false, false},  // the same 112-byte slot: nothing freed
      {5000, 40, true, true},    // shrunk into another bucket
      {300, 0, false, true},     // size 0 frees through the quarantine
      {0x200000, 0x500000, true, false},  // a direct map is freed at once
  };
  // Every case gets a root of its own, so the branch and its counters hold at most the one slot
  // given up by the reallocation.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    PartitionRoot* root = RootWithBranch(Enabled(1 << 20));
    auto* block = static_cast<uint8_t*>(root->Alloc(c.from));
    memset(block, 0x5A, c.from);
    auto* result =
        static_cast<uint8_t*>(root->ReallocWithQuarantine(block, c.to));
    // A size of 0 returns null, so there is neither a move nor any content to compare.
    if (c.to == 0) {
      EXPECT_EQ(result, nullptr);
    } else {
      EXPECT_EQ(result != block, c.moves);
      // Only the bytes common to both sizes must survive: 100 when growing from 100 to 4000, and
      // 40 when shrinking from 5000.
      for (size_t i = 0; i < std::min(c.from, c.to); ++i)
        ASSERT_EQ(result[i], 0x5A) << i;
    }
    EXPECT_EQ(root->root_branch().entry_count(), c.held ? 1u : 0u);
    // The branch counts whole slots, so a 100-byte request adds 112 bytes.
    EXPECT_EQ(root->root_branch().size(),
              c.held ? root->AllocationCapacityFromRequestedSize(c.from) : 0);
    EXPECT_EQ(root->quarantine_root().cumulative_count.load(),
              c.held ? 1u : 0u);
    // After the case with size 0 this frees a null pointer, which does nothing.
    PartitionRoot::Free(result);
    root->root_branch().Purge(0);
    EXPECT_EQ(root->GetStats().allocated_bytes, 0u);
  }
  // A null block is only allocated.
  PartitionRoot* root = RootWithBranch(Enabled(1 << 20));
  void* fresh = root->ReallocWithQuarantine(nullptr, 64);
  EXPECT_NE(fresh, nullptr);
  // Nothing was given up, so no slot may have passed through the quarantine.
  EXPECT_EQ(root->quarantine_root().cumulative_count.load(), 0u);
  PartitionRoot::Free(fresh);
}

TEST(SchedulerLoopQuarantineDeathTest, MisuseTraps) {
  PartitionRoot* root = RootWithBranch(Enabled(1000));
  PartitionRoot* other = RootWithBranch(Enabled(1000));
  // A branch may only report to the counters of its own root.
  EXPECT_DEATH(root->root_branch().Configure(&other->quarantine_root(),
                                             Enabled(10)),
               "quarantine_root->root == root_");
  SchedulerLoopQuarantineConfig config = Enabled(10);
  // One byte more than the default limit already falls outside the buckets.
  config.largest_slot_size = 0xF0001;
  EXPECT_DEATH(root->root_branch().Configure(&root->quarantine_root(), config),
               "largest < kNumBuckets");
}

}  // namespace
}  // namespace partition_alloc
