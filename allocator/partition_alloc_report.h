// The fatal reports of the partitions. Each keeps its evidence as named
// records in its own stack frame, where a crash dump shows them, writes one
// line to standard error and ends the process.
#ifndef ALLOCATOR_PARTITION_ALLOC_REPORT_H_
#define ALLOCATOR_PARTITION_ALLOC_REPORT_H_

#include <stddef.h>
#include <stdint.h>

namespace partition_alloc {

struct PartitionRoot;

// 16 bytes: a name of up to 8 characters padded with blanks, and a value.
struct StackRecord {
  char name[8];
  uint64_t value;
};
void MakeStackRecord(StackRecord* record, const char* name, uint64_t value);
// Keeps `data` alive in the caller's frame; does nothing else.
void KeepOnStack(const void* data);

[[noreturn]] void ReportFreelistCorruption(uint32_t slot_size);
// With the bad entry's encoded word and shadow kept as "first" and "second".
[[noreturn]] void ReportFreelistCorruption(uint32_t slot_size,
                                           uint64_t first,
                                           uint64_t second);
// A free of a slot whose reference count says the allocator no longer
// holds it: "refcount" and "slotsize", then "entrypos" and site code 78
// when the slot was found on a free list, site code 94 otherwise.
[[noreturn]] void ReportDoubleFree(uint32_t ref_count,
                                   uint32_t slot_size,
                                   bool found,
                                   size_t entry_pos);
[[noreturn]] void ReportOutOfMemory(PartitionRoot* root, size_t size);
[[noreturn]] void ReportReservationFailure(PartitionRoot* root, size_t size);
[[noreturn]] void ReportCommitFailure(PartitionRoot* root, size_t size);
// A pointer that is not the start of a slot of any span; "address" and
// "pool" are kept.
[[noreturn]] void ReportNotInAllocation(uintptr_t address, uint32_t pool);

}  // namespace partition_alloc

#endif  // ALLOCATOR_PARTITION_ALLOC_REPORT_H_
