/*
 * Ends the process on allocator faults, after placing the relevant numbers in labelled records on
 * the stack where a memory dump can show them. Each reporter fills its records, passes them to
 * KeepOnStack and then stops in TrapWith or, when memory runs out, in OnOutOfMemory.
 */
#include "allocator/partition_alloc_report.h"

#include <string.h>

#include "allocator/page_allocator.h"
#include "allocator/partition_alloc_check.h"
#include "allocator/partition_root.h"

namespace partition_alloc {

// Pads the name with spaces and writes no terminating zero; a name longer than the field is cut
// off.
void MakeStackRecord(StackRecord* record, const char* name, uint64_t value) {
  memset(record->name, ' ', sizeof(record->name));
  for (size_t i = 0; i < sizeof(record->name) && name[i]; ++i)
    record->name[i] = name[i];
  record->value = value;
}

// The empty asm takes the pointer and claims to touch memory, so the compiler must treat the data
// as read and can't drop the stores that filled it.
__attribute__((noinline)) void KeepOnStack(const void* data) {
  asm volatile("" : : "r"(data) : "memory");
}

namespace {

[[noreturn]] __attribute__((noinline)) void TrapWith(const char* message) {
  internal::RawWrite(message);
  __builtin_trap();
}

// Three reporters share this path, and `site` tells them apart: 0 for the general case, 46 for a
// failed reservation and 54 for a failed commit.
[[noreturn]] __attribute__((noinline)) void OutOfMemoryWithSite(
    PartitionRoot* root,
    size_t size,
    uint32_t site) {
  PartitionRootStats stats = root->GetStats();
  StackRecord records[4];
  MakeStackRecord(&records[0], "va_size",
                  stats.super_page_bytes + stats.direct_map_bytes);
  MakeStackRecord(&records[1], "alloc", stats.allocated_bytes);
  MakeStackRecord(&records[2], "commit", stats.committed_bytes);
  MakeStackRecord(&records[3], "size", size);
  volatile uint32_t site_code = site;
  KeepOnStack(records);
  KeepOnStack(const_cast<const uint32_t*>(&site_code));
  OnOutOfMemory(size);
}

}  // namespace

void ReportFreelistCorruption(uint32_t slot_size) {
  StackRecord record;
  MakeStackRecord(&record, "slotsize", slot_size);
  KeepOnStack(&record);
  TrapWith("Partition free list corrupted.\n");
}

// Leaves its two values on the stack, then calls the shorter overload, which adds the slot size
// and traps.
void ReportFreelistCorruption(uint32_t slot_size,
                              uint64_t first,
                              uint64_t second) {
  StackRecord records[2];
  MakeStackRecord(&records[0], "first", first);
  MakeStackRecord(&records[1], "second", second);
  KeepOnStack(records);
  ReportFreelistCorruption(slot_size);
}

void ReportDoubleFree(uint32_t ref_count,
                      uint32_t slot_size,
                      bool found,
                      size_t entry_pos) {
  StackRecord records[3];
  MakeStackRecord(&records[0], "refcount", ref_count);
  MakeStackRecord(&records[1], "slotsize", slot_size);
  MakeStackRecord(&records[2], "entrypos", entry_pos);
  // The code repeats what the message says, 78 for a slot found on a free list and 94 otherwise,
  // so the stack alone shows which case it was.
  volatile uint32_t site_code = found ? 78 : 94;
  KeepOnStack(records);
  KeepOnStack(const_cast<const uint32_t*>(&site_code));
  TrapWith(found ? "Double free of a partition slot (on a free list).\n"
                 : "Double free of a partition slot.\n");
}

void ReportOutOfMemory(PartitionRoot* root, size_t size) {
  OutOfMemoryWithSite(root, size, 0);
}

void ReportReservationFailure(PartitionRoot* root, size_t size) {
  OutOfMemoryWithSite(root, size, 46);
}

void ReportCommitFailure(PartitionRoot* root, size_t size) {
  OutOfMemoryWithSite(root, size, 54);
}

void ReportNotInAllocation(uintptr_t address, uint32_t pool) {
  StackRecord records[2];
  MakeStackRecord(&records[0], "address", address);
  MakeStackRecord(&records[1], "pool", pool);
  KeepOnStack(records);
  TrapWith("Pointer is not the start of a partition slot.\n");
}

}  // namespace partition_alloc
