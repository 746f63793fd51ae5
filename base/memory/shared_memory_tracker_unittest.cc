/*
 * Maps one section twice, touches part of it and checks the dump the tracker writes for it at two
 * levels of detail. The test never records the mappings itself; it relies on mapping a region to
 * enter it in the process-wide tracker.
 */
#include "base/memory/shared_memory_tracker.h"

#include <cstring>
#include <string>

#include "base/memory/shared_memory_mapping.h"
#include "base/memory/shared_memory_region.h"
#include "base/memory/typed_shared_memory_region.h"
#include "base/trace_event/process_memory_dump.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using trace_event::AllocatorDump;
using trace_event::DumpArgs;
using trace_event::MemoryDumpLevelOfDetail;
using trace_event::ProcessMemoryDump;

TEST(SharedMemoryTrackerTest, DumpsEachSectionOnceWithItsResidentBytes) {
  constexpr size_t kSize = 8 * 4096;
  WritableSharedMemoryRegion region(
      SharedMemoryRegion::Create(SharedMemoryRegion::Mode::kWritable, kSize));
  WritableSharedMemoryMapping first = region.MapAt(0, kSize);
  WritableSharedMemoryMapping second = region.MapAt(0, kSize);
  ASSERT_TRUE(first.IsValid());
  ASSERT_TRUE(second.IsValid());
  // The tracker skips a mapping without a guid, and the expected dump name below is built from
  // this one.
  ASSERT_TRUE(first.guid().has_value());
  // Three pages of the first view are touched.
  for (size_t page = 0; page < 3; ++page)
    first.memory()[page * 4096] = 1;

  for (const MemoryDumpLevelOfDetail level :
       {MemoryDumpLevelOfDetail::kDetailed,
        MemoryDumpLevelOfDetail::kBackground}) {
    // Each level needs a fresh dump, because OnMemoryDump() skips a section whose name is already
    // present.
    ProcessMemoryDump pmd(DumpArgs{level});
    EXPECT_TRUE(SharedMemoryTracker::GetInstance()->OnMemoryDump(
        DumpArgs{level}, &pmd));
    const std::string name = "shared_memory/" + first.guid()->ToString();
    const AllocatorDump* local = pmd.GetAllocatorDump(name);
    ASSERT_NE(local, nullptr);
    // One dump for the section, though two views map it.
    ASSERT_EQ(local->entries().size(), 2u);
    EXPECT_EQ(local->GetScalar("virtual_size"), first.mapped_size());
    const uint64_t resident = local->GetScalar("size").value_or(0);
    // Three touched pages give a lower bound of 12288 bytes; the upper one is the whole mapping,
    // which is also what the tracker reports when it gets no resident count.
    EXPECT_GE(resident, 3u * 4096);
    EXPECT_LE(resident, first.mapped_size());
    // Owned by the section's global dump, which carries the same size.
    ASSERT_EQ(pmd.edges().count(local->id()), 1u);
    const uint64_t global_id = pmd.edges().at(local->id()).target;
    EXPECT_EQ(global_id, trace_event::HashNameToUint64(name));
    // Asking again for an id that already exists is expected to return the dump the tracker
    // filled, so its size can be read back.
    const AllocatorDump* global =
        pmd.CreateSharedGlobalAllocatorDump(global_id);
    EXPECT_EQ(global->GetScalar("size"), resident);
    EXPECT_EQ(pmd.discarded_dump(), nullptr);
  }
}

}  // namespace
}  // namespace base
