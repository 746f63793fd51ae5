// A snapshot of the memory one process's components use: a tree of named
// allocator dumps with numeric entries, and edges between dumps. Background
// dumps keep only allowlisted names; other dumps go to a discarded dump.
#ifndef BASE_TRACE_EVENT_PROCESS_MEMORY_DUMP_H_
#define BASE_TRACE_EVENT_PROCESS_MEMORY_DUMP_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/random_token.h"
#include "base/trace_event/memory_dump_provider.h"

namespace base::trace_event {

struct AllocatorDumpEntry {
  std::string name;
  std::string units;
  // 0: an unsigned 64-bit value, the only kind written.
  uint32_t kind = 0;
  uint64_t value = 0;
};

class AllocatorDump {
 public:
  AllocatorDump(std::string absolute_name, uint64_t id);
  AllocatorDump(const AllocatorDump&) = delete;
  AllocatorDump& operator=(const AllocatorDump&) = delete;

  // Appends an entry; a name may occur more than once.
  void AddScalar(std::string_view name, std::string_view units, uint64_t value);

  const std::string& absolute_name() const { return absolute_name_; }
  uint64_t id() const { return id_; }
  const std::vector<AllocatorDumpEntry>& entries() const { return entries_; }
  // The value of the first entry named `name`, if any.
  std::optional<uint64_t> GetScalar(std::string_view name) const;

 private:
  std::string absolute_name_;
  uint64_t id_;
  std::vector<AllocatorDumpEntry> entries_;
};

struct DumpEdge {
  uint64_t source = 0;
  uint64_t target = 0;
  int32_t importance = 0;
  bool overridable = false;
};

class ProcessMemoryDump {
 public:
  // The dump of this process, identified by `ProcessToken`.
  explicit ProcessMemoryDump(const DumpArgs& args);
  ProcessMemoryDump(const DumpArgs& args, const RandomToken& process_token);
  ProcessMemoryDump(const ProcessMemoryDump&) = delete;
  ProcessMemoryDump& operator=(const ProcessMemoryDump&) = delete;
  ~ProcessMemoryDump();

  // The process-wide token, drawn once.
  static const RandomToken& ProcessToken();

  // A new dump of `absolute_name`; the one already there when the name is
  // taken; the discarded dump when the background level does not allow the
  // name.
  AllocatorDump* CreateAllocatorDump(std::string_view absolute_name);
  AllocatorDump* GetAllocatorDump(std::string_view absolute_name) const;
  // "global/<hex id>", with exactly `id` as its id.
  AllocatorDump* CreateSharedGlobalAllocatorDump(uint64_t id);

  void AddDumpEdge(uint64_t source, uint64_t target);
  // Only when `source` has no edge yet.
  void AddOverridableDumpEdge(uint64_t source,
                              uint64_t target,
                              int32_t importance);

  // The first 8 bytes of SHA-1 of "<process token>:<name>", little-endian.
  uint64_t DumpIdOfName(std::string_view absolute_name) const;

  MemoryDumpLevelOfDetail level_of_detail() const { return level_of_detail_; }
  const std::map<std::string, std::unique_ptr<AllocatorDump>, std::less<>>&
  allocator_dumps() const {
    return allocator_dumps_;
  }
  const std::map<uint64_t, DumpEdge>& edges() const { return edges_; }
  // Null until a background dump refused a name.
  const AllocatorDump* discarded_dump() const { return discarded_.get(); }

 private:
  AllocatorDump* AddAllocatorDump(std::unique_ptr<AllocatorDump> dump);
  AllocatorDump* GetDiscardedDump();

  RandomToken process_token_;
  std::map<std::string, std::unique_ptr<AllocatorDump>, std::less<>>
      allocator_dumps_;
  std::map<uint64_t, DumpEdge> edges_;
  MemoryDumpLevelOfDetail level_of_detail_;
  std::unique_ptr<AllocatorDump> discarded_;
};

// The first 8 bytes of the SHA-1 digest of `text`, little-endian.
uint64_t HashNameToUint64(std::string_view text);

// Whether a background dump may carry `name`: "global/" and
// "shared_memory/" followed by hexadecimal digits, or a name whose
// normalised form is allowlisted.
bool IsDumpNameAllowedInBackground(std::string_view name);
// Every "0x" and the hexadecimal digits after it become "0x?".
std::string NormalizeDumpName(std::string_view name);

// The working-set query of `K32QueryWorkingSetEx`; tests inject their own.
using WorkingSetQuery = BOOL(WINAPI*)(HANDLE process,
                                      void* records,
                                      DWORD size);

// The bytes of [start, start + size) in the process's working set, counted
// in whole 4096-byte pages, querying at most 8 MiB at a time; empty when a
// query fails.
std::optional<size_t> CountResidentBytes(const void* start, size_t size);
std::optional<size_t> CountResidentBytes(const void* start,
                                         size_t size,
                                         WorkingSetQuery query);
// The same over the range extended down to the page boundary at or below
// `start`.
std::optional<size_t> CountResidentBytesPageAligned(const void* start,
                                                    size_t size);

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_PROCESS_MEMORY_DUMP_H_
