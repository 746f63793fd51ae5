// What a component implements to contribute to process memory dumps, and
// the level of detail a dump asks for.
#ifndef BASE_TRACE_EVENT_MEMORY_DUMP_PROVIDER_H_
#define BASE_TRACE_EVENT_MEMORY_DUMP_PROVIDER_H_

#include <cstdint>

namespace base::trace_event {

class ProcessMemoryDump;

// 0 is the background level, 2 the detailed one; any other value behaves
// as detailed except where a step asks for exactly 2.
enum class MemoryDumpLevelOfDetail : uint32_t {
  kBackground = 0,
  kLight = 1,
  kDetailed = 2,
};

struct DumpArgs {
  MemoryDumpLevelOfDetail level_of_detail = MemoryDumpLevelOfDetail::kDetailed;
};

class DumpProvider {
 public:
  virtual ~DumpProvider() = default;
  // Adds this component's allocator dumps to `dump`; true on success.
  virtual bool WriteDump(const DumpArgs& args, ProcessMemoryDump* dump) = 0;
};

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_MEMORY_DUMP_PROVIDER_H_
