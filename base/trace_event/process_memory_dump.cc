/*
 * Builds one snapshot of named dumps and decides, as each dump is added, whether its name is kept.
 * Both ways of creating a dump end in AddAllocatorDump, which hands out a stored dump or, for a
 * name refused at the background level, one shared discarded dump, so callers can write entries
 * without checking. The snapshot owns its dumps, and the pointers it returns last as long as it
 * does. Edges refer to dumps by id only and are not checked against the stored dumps. The resident
 * byte counters at the end are independent of the snapshot.
 */
#include "base/trace_event/process_memory_dump.h"

#include <psapi.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <utility>

#include "absl/strings/str_format.h"
#include "base/hash/sha1.h"
#include "base/logging.h"

namespace base::trace_event {
namespace {

constexpr size_t kPageSize = 4096;
// Must stay a multiple of kPageSize, because chunks start at multiples of it. One chunk is 2048
// pages.
constexpr size_t kMaxQueryBytes = 8 * 1024 * 1024;
constexpr std::string_view kGlobalPrefix = "global/";
constexpr std::string_view kSharedMemoryPrefix = "shared_memory/";

// The names of this system's dumps a background dump keeps, normalised
// ("0x?" for hexadecimal runs) and sorted bytewise.
constexpr std::array<std::string_view, 16> kAllowedDumpNames = {
    "malloc",
    "malloc/allocated_objects",
    "malloc/extreme_lud",
    "malloc/extreme_lud/large_objects",
    "malloc/extreme_lud/small_objects",
    "malloc/metadata_fragmentation_caches",
    "malloc/partitions",
    "malloc/partitions/aligned",
    "malloc/partitions/allocator",
    "malloc/partitions/allocator/scheduler_loop_quarantine",
    "malloc/partitions/allocator/thread_cache",
    "malloc/partitions/allocator/thread_cache/main_thread",
    "malloc/partitions/leaked",
    "malloc/partitions/original",
    "malloc/sys_malloc",
    "malloc/win_heap",
};

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// Empty text counts as all digits, since all_of is true for an empty range.
bool AllHexDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), IsHexDigit);
}

// Gives the system call the exact type of WorkingSetQuery, so it is passed in the same way as a
// test's replacement.
BOOL WINAPI QueryWorkingSet(HANDLE process, void* records, DWORD size) {
  return ::K32QueryWorkingSetEx(process, records, size);
}

}  // namespace

uint64_t HashNameToUint64(std::string_view text) {
  const Sha1DigestBytes digest = Sha1Digest(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  uint64_t id = 0;
  // Copies the bytes in the machine's order, which is little-endian on Windows: a digest starting
  // with 01 and seven zero bytes gives 1.
  std::memcpy(&id, digest.data(), sizeof(id));
  return id;
}

AllocatorDump::AllocatorDump(std::string absolute_name, uint64_t id)
    : absolute_name_(std::move(absolute_name)), id_(id) {}

void AllocatorDump::AddScalar(std::string_view name,
                              std::string_view units,
                              uint64_t value) {
  entries_.push_back(
      AllocatorDumpEntry{std::string(name), std::string(units), 0, value});
}

std::optional<uint64_t> AllocatorDump::GetScalar(std::string_view name) const {
  // Entries keep the order in which they were added, so when a name occurs twice the earlier value
  // wins.
  for (const AllocatorDumpEntry& entry : entries_) {
    if (entry.name == name)
      return entry.value;
  }
  return std::nullopt;
}

ProcessMemoryDump::ProcessMemoryDump(const DumpArgs& args)
    : ProcessMemoryDump(args, ProcessToken()) {}

ProcessMemoryDump::ProcessMemoryDump(const DumpArgs& args,
                                     const RandomToken& process_token)
    : process_token_(process_token), level_of_detail_(args.level_of_detail) {}

ProcessMemoryDump::~ProcessMemoryDump() = default;

// static
const RandomToken& ProcessMemoryDump::ProcessToken() {
  // Shared by all snapshots made without an explicit token, so a given name has the same id in
  // each of them.
  static const RandomToken token = RandomToken::Create();
  return token;
}

AllocatorDump* ProcessMemoryDump::CreateAllocatorDump(
    std::string_view absolute_name) {
  return AddAllocatorDump(std::make_unique<AllocatorDump>(
      std::string(absolute_name), DumpIdOfName(absolute_name)));
}

AllocatorDump* ProcessMemoryDump::GetAllocatorDump(
    std::string_view absolute_name) const {
  const auto it = allocator_dumps_.find(absolute_name);
  return it == allocator_dumps_.end() ? nullptr : it->second.get();
}

AllocatorDump* ProcessMemoryDump::CreateSharedGlobalAllocatorDump(uint64_t id) {
  // The id is written without padding, so 0xAB becomes "global/ab". It is also used directly as
  // the dump's id, not hashed with the process token, so the id does not depend on the process.
  std::string name = absl::StrFormat("global/%x", id);
  if (AllocatorDump* existing = GetAllocatorDump(name))
    return existing;
  return AddAllocatorDump(std::make_unique<AllocatorDump>(std::move(name), id));
}

// Replaces any edge from this source but carries over a positive importance. After an overridable
// edge of importance 5, the new edge has the new target, importance 5 and is no longer
// overridable.
void ProcessMemoryDump::AddDumpEdge(uint64_t source, uint64_t target) {
  int32_t importance = 0;
  const auto it = edges_.find(source);
  if (it != edges_.end() && it->second.importance > 0)
    importance = it->second.importance;
  edges_[source] = DumpEdge{source, target, importance, false};
}

void ProcessMemoryDump::AddOverridableDumpEdge(uint64_t source,
                                               uint64_t target,
                                               int32_t importance) {
  // try_emplace leaves an existing edge alone, whichever of the two methods added it.
  edges_.try_emplace(source, DumpEdge{source, target, importance, true});
}

uint64_t ProcessMemoryDump::DumpIdOfName(std::string_view absolute_name) const {
  return HashNameToUint64(
      absl::StrFormat("%s:%s", process_token_.ToString(), absolute_name));
}

AllocatorDump* ProcessMemoryDump::AddAllocatorDump(
    std::unique_ptr<AllocatorDump> dump) {
  if (level_of_detail_ == MemoryDumpLevelOfDetail::kBackground &&
      !IsDumpNameAllowedInBackground(dump->absolute_name())) {
    // The refused dump is destroyed on return; its entries will go to the shared discarded dump
    // instead.
    return GetDiscardedDump();
  }
  // The key is copied from the dump before the dump is moved into the slot. If the name is taken,
  // the stored dump keeps its entries and the new one is dropped.
  const auto [it, inserted] =
      allocator_dumps_.try_emplace(dump->absolute_name(), nullptr);
  if (inserted)
    it->second = std::move(dump);
  return it->second.get();
}

AllocatorDump* ProcessMemoryDump::GetDiscardedDump() {
  if (!discarded_) {
    // Built directly, not through AddAllocatorDump: "discarded" is not an allowed name, so that
    // route would lead straight back here.
    discarded_ =
        std::make_unique<AllocatorDump>("discarded", DumpIdOfName("discarded"));
  }
  return discarded_.get();
}

std::string NormalizeDumpName(std::string_view name) {
  std::string normalized;
  normalized.reserve(name.size());
  bool in_hex_run = false;
  for (size_t i = 0; i < name.size(); ++i) {
    // Tested before looking for a new "0x", so a 0 inside a run belongs to the run: "0x10x2"
    // becomes "0x?x2".
    if (in_hex_run && IsHexDigit(name[i]))
      continue;
    if (i + 1 < name.size() && name[i] == '0' && name[i + 1] == 'x') {
      normalized += "0x?";
      in_hex_run = true;
      // Steps over the x; the loop's own increment has only passed the 0.
      ++i;
      continue;
    }
    normalized += name[i];
    in_hex_run = false;
  }
  return normalized;
}

bool IsDumpNameAllowedInBackground(std::string_view name) {
  if (name.starts_with(kGlobalPrefix))
    return AllHexDigits(name.substr(kGlobalPrefix.size()));
  if (name.starts_with(kSharedMemoryPrefix))
    return AllHexDigits(name.substr(kSharedMemoryPrefix.size()));
  const std::string normalized = NormalizeDumpName(name);
  // Binary search relies on the table's sort order; a name added out of place could be missed.
  return std::binary_search(kAllowedDumpNames.begin(), kAllowedDumpNames.end(),
                            std::string_view(normalized));
}

std::optional<size_t> CountResidentBytes(const void* start, size_t size) {
  return CountResidentBytes(start, size, &QueryWorkingSet);
}

std::optional<size_t> CountResidentBytes(const void* start,
                                         size_t size,
                                         WorkingSetQuery query) {
  if (size == 0)
    return 0;
  // Rounds up to whole pages: 5000 bytes need 2 records.
  const size_t max_pages =
      (std::min(size, kMaxQueryBytes) + kPageSize - 1) / kPageSize;
  // One array for every chunk: the first chunk is the largest.
  std::vector<PSAPI_WORKING_SET_EX_INFORMATION> records(max_pages);
  const uintptr_t base = reinterpret_cast<uintptr_t>(start);
  size_t resident = 0;
  for (size_t offset = 0; offset < size; offset += kMaxQueryBytes) {
    // Only the last chunk can be shorter: 9 MiB is queried as 2048 pages and then 256.
    const size_t pages =
        (std::min(size - offset, kMaxQueryBytes) + kPageSize - 1) / kPageSize;
    for (size_t k = 0; k < pages; ++k) {
      // The array is reused, so the flags of the previous chunk must be cleared.
      records[k] = {};
      records[k].VirtualAddress =
          reinterpret_cast<void*>(base + offset + kPageSize * k);
    }
    if (!query(::GetCurrentProcess(), records.data(),
               static_cast<DWORD>(pages * sizeof(records[0])))) {
      // The line number is part of the message's identity in reports.
      ::logging::WindowsErrorLogMessage(__FILE__, 181, ::logging::LOGGING_ERROR,
                                        ::logging::GetLastSystemErrorCode())
              .stream()
          << "CountResidentBytes";
      // One failed chunk discards the pages counted so far, so a caller never gets a partial sum.
      return std::nullopt;
    }
    for (size_t k = 0; k < pages; ++k) {
      // The lowest bit is the Valid flag, set when the page is in the working set. Whole pages are
      // added, so the result can exceed the requested size.
      if (records[k].VirtualAttributes.Flags & 1)
        resident += kPageSize;
    }
  }
  return resident;
}

std::optional<size_t> CountResidentBytesPageAligned(const void* start,
                                                    size_t size) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(start);
  // Clears the low 12 bits. The size grows by the same distance to keep the end in place: 0x12345
  // becomes 0x12000 with 0x345 more bytes.
  const uintptr_t aligned = address & ~uintptr_t{kPageSize - 1};
  return CountResidentBytes(reinterpret_cast<const void*>(aligned),
                            size + (address - aligned));
}

}  // namespace base::trace_event
