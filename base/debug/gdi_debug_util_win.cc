/*
 * Gathers figures on GDI handles, user handles and memory when GDI runs short, then stops the
 * process so that the dump holds them. `ReportGdiExhaustion` goes from cheap figures of this
 * process to a census of all processes, and ends at the first check that explains the trouble or
 * fails. For the counts by type, `CountGdiHandlesByType` opens the process, follows its PEB to the
 * shared handle table, copies the table and sorts the entries by owner and type.
 */
#include "base/debug/gdi_debug_util_win.h"

#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "base/debug/alias.h"
#include "base/logging.h"
#include "base/win/scoped_handle.h"
#include "base/win/system_call_policy.h"
#include "base/win/windows_version.h"

namespace base::debug {

namespace {

// The shared GDI handle table: 65536 entries of 24 bytes.
constexpr size_t kGdiTableEntries = 65536;
constexpr size_t kGdiEntrySize = 24;
// 65536 entries of 24 bytes make 1572864 bytes, or 1.5 MiB.
constexpr size_t kGdiTableSize = kGdiTableEntries * kGdiEntrySize;
// Where the PEB keeps the table's address.
constexpr size_t kPebGdiTableOffset = 0xF8;
// Just enough to include the table's address: 0xF8 is 248, and its 8 bytes end at 256.
constexpr size_t kPebBytes = 256;
// Tested with a greater-than, so 9990 handles go on to the later checks and 9991 stop the process.
constexpr int kMaxGdiHandles = 9990;
constexpr SIZE_T kLargeUsage = 0x5DC00000;  // 1500 MiB
// GetGuiResources' pseudo-handle for the whole session.
const HANDLE kGlobalGuiResources = reinterpret_cast<HANDLE>(-2);

using QueryInformationFunction = LONG(WINAPI*)(HANDLE, int, void*, ULONG,
                                               ULONG*);
using ReadVirtualMemory64Function = LONG(WINAPI*)(HANDLE, uint64_t, void*,
                                                  uint64_t, uint64_t*);
using ReadVirtualMemoryFunction = LONG(WINAPI*)(HANDLE, void*, void*, SIZE_T,
                                                SIZE_T*);

// One variant of the ntdll calls, looked up once.
struct NtFunctions {
  // The names are kept beside the pointers so that log lines can say which call was missing or
  // failed.
  const char* query_name;
  const char* read_name;
  // Null when ntdll doesn't export the name; `ReadHandleTable` checks both pointers before calling
  // through them.
  FARPROC query;
  FARPROC read;
  // The basic-information record and where it holds the PEB address.
  ULONG record_size;
  size_t peb_offset;
  // Also picks the signature that `ReadMemory` casts `read` to.
  bool wow64;
};

// The first call's `wow64` settles the record for the life of the process; later calls get that
// same record whatever they pass.
const NtFunctions& GetNtFunctions(bool wow64) {
  static const NtFunctions* const functions = [wow64] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    auto* result = new NtFunctions();
    if (wow64) {
      *result = {"NtWow64QueryInformationProcess64",
                 "NtWow64ReadVirtualMemory64", nullptr, nullptr, 88, 16, true};
    } else {
      *result = {"NtQueryInformationProcess", "NtReadVirtualMemory", nullptr,
                 nullptr, 48, 8, false};
    }
    if (ntdll) {
      result->query = ::GetProcAddress(ntdll, result->query_name);
      result->read = ::GetProcAddress(ntdll, result->read_name);
    }
    return result;
  }();
  return *functions;
}

// Returns the NTSTATUS of the read, negative on failure. `nt.read` must not be null. The address
// is passed as 64 bits so that the Wow64 variant can reach memory beyond a 32-bit pointer.
LONG ReadMemory(const NtFunctions& nt,
                HANDLE process,
                uint64_t address,
                void* buffer,
                size_t length) {
  if (nt.wow64) {
    uint64_t read = 0;
    return reinterpret_cast<ReadVirtualMemory64Function>(nt.read)(
        process, address, buffer, length, &read);
  }
  SIZE_T read = 0;
  return reinterpret_cast<ReadVirtualMemoryFunction>(nt.read)(
      process, reinterpret_cast<void*>(static_cast<uintptr_t>(address)),
      buffer, length, &read);
}

// Logs an error under a fixed file name and the line number given, not the position where the
// macro is used.
#define GDI_LOG(line)                                                        \
  ::logging::LogMessage("base/debug/gdi_debug_util_win.cc", line,            \
                        ::logging::LOGGING_ERROR)                            \
      .stream()

// Fills `counts` from the table; false (logged) when it cannot be read.
bool ReadHandleTable(HANDLE process, DWORD process_id, GdiHandleCounts* counts) {
  const bool wow64 = win::WindowsVersionInfo::Get().WowStatusBoth();
  const NtFunctions& nt = GetNtFunctions(wow64);
  if (!nt.query) {
    GDI_LOG(191) << nt.query_name << " Missing";
    return false;
  }
  // Sized for the larger of the two records, 88 bytes; the native call fills 48.
  uint8_t record[88] = {};
  ULONG returned = 0;
  const LONG query_status =
      reinterpret_cast<QueryInformationFunction>(nt.query)(
          process, 0, record, nt.record_size, &returned);
  // An NTSTATUS is an error when its top bit is set, hence the test for a negative value.
  if (query_status < 0) {
    GDI_LOG(200) << nt.query_name << " Failed " << std::hex << query_status;
    return false;
  }
  if (!nt.read) {
    GDI_LOG(209) << nt.read_name << " Missing";
    return false;
  }
  // Zeroed first, so that a pointer shorter than 8 bytes leaves the upper half zero.
  uint64_t peb_address = 0;
  memcpy(&peb_address, record + nt.peb_offset,
         nt.wow64 ? sizeof(uint64_t) : sizeof(void*));
  uint8_t peb[kPebBytes] = {};
  const LONG peb_status = ReadMemory(nt, process, peb_address, peb, kPebBytes);
  if (peb_status < 0) {
    GDI_LOG(217) << nt.read_name << " PEB Failed " << std::hex << peb_status;
    return false;
  }
  uint64_t table_address = 0;
  memcpy(&table_address, peb + kPebGdiTableOffset, sizeof(table_address));
  // On the heap, because 1.5 MiB is more than the usual 1 MiB thread stack.
  auto table = std::make_unique<uint8_t[]>(kGdiTableSize);
  std::fill_n(table.get(), kGdiTableSize, 0);
  const LONG table_status =
      ReadMemory(nt, process, table_address, table.get(), kGdiTableSize);
  if (table_status < 0) {
    GDI_LOG(242) << nt.read_name << " GDI Handle Table Failed " << std::hex
                 << table_status;
    return false;
  }
  *counts =
      internal::CountGdiTableEntries(table.get(), kGdiTableEntries, process_id);
  return true;
}

#undef GDI_LOG

// Ends the process where the figures gathered so far are on the stack.
[[noreturn]] inline void EndProcess() {
  // The breakpoint exception is what brings about the dump. No destructors run, so the caller's
  // frame is still intact.
  __debugbreak();
  __builtin_unreachable();
}

}  // namespace

namespace internal {

// Counts the entries owned by `process_id`. Takes plain bytes, so it can run on a table built by
// hand; `table` must hold `entries` times 24 bytes.
GdiHandleCounts CountGdiTableEntries(const uint8_t* table,
                                     size_t entries,
                                     DWORD process_id) {
  GdiHandleCounts counts;
  // Entries store only 16 bits of the owner, so the id is cut to match: 70000 becomes 4464.
  const uint16_t owner = static_cast<uint16_t>(process_id);
  for (size_t i = 0; i < entries; ++i) {
    const uint8_t* entry = table + i * kGdiEntrySize;
    uint16_t entry_owner = 0;
    uint16_t type = 0;
    // Copied out, not read through a cast pointer, because the table is just bytes.
    memcpy(&entry_owner, entry + 8, sizeof(entry_owner));
    memcpy(&type, entry + 14, sizeof(type));
    if (entry_owner != owner)
      continue;
    // The top bit of the low byte isn't part of the type: 0x85 and 0x05 both count as bitmaps.
    switch (type & 0x7F) {
      case 1:
        ++counts.dcs;
        break;
      case 4:
        ++counts.regions;
        break;
      case 5:
        ++counts.bitmaps;
        break;
      case 8:
        ++counts.palettes;
        break;
      case 10:
        ++counts.fonts;
        break;
      case 16:
        ++counts.brushes;
        break;
      case 48:
        ++counts.pens;
        break;
      default:
        ++counts.unknown;
        break;
    }
  }
  // Unknown types are included, so the total equals the number of entries with this owner.
  counts.total_tracked = counts.dcs + counts.regions + counts.bitmaps +
                         counts.palettes + counts.fonts + counts.brushes +
                         counts.pens + counts.unknown;
  return counts;
}

}  // namespace internal

// Empty when the process can't be opened. When it opens but its table can't be read, the result is
// default counts, so a caller can't tell that case from a process without handles.
std::optional<GdiHandleCounts> CountGdiHandlesByType(DWORD process_id) {
  win::ScopedHandle process(::OpenProcess(
      SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_DUP_HANDLE |
          PROCESS_VM_READ | PROCESS_TERMINATE,
      FALSE, process_id));
  if (!process.IsValid())
    return std::nullopt;
  GdiHandleCounts counts;
  if (!ReadHandleTable(process.Get(), process_id, &counts))
    return GdiHandleCounts();
  return counts;
}

// Never returns to the caller. `header` may be null, which skips the bitmap trial. The last error
// is read before anything else, since the system calls that follow may replace it.
void ReportGdiExhaustion(BITMAPINFOHEADER* header, HANDLE shared_section) {
  // Every figure below is aliased, so the optimiser keeps it in this frame
  // for the dump.
  DWORD last_error = ::GetLastError();
  bool system_calls_allowed = win::IsSystemCallDisablePolicyOff();
  // Copied now because the bitmap trial further down overwrites the header with its own size.
  LONG width = header ? header->biWidth : 0;
  LONG height = header ? header->biHeight : 0;
  Alias(&last_error);
  Alias(&system_calls_allowed);
  Alias(&width);
  Alias(&height);

  DWORD num_user_handles =
      ::GetGuiResources(::GetCurrentProcess(), GR_USEROBJECTS);
  Alias(&num_user_handles);
  DWORD num_gdi_handles =
      ::GetGuiResources(::GetCurrentProcess(), GR_GDIOBJECTS);
  Alias(&num_gdi_handles);
  // `GetGuiResources` also returns 0 on failure, so the error code is saved before stopping.
  if (num_gdi_handles == 0) {
    DWORD get_gui_resources_error = ::GetLastError();
    Alias(&get_gui_resources_error);
    EndProcess();
  }

  DWORD peak_gdi_handles =
      ::GetGuiResources(::GetCurrentProcess(), GR_GDIOBJECTS_PEAK);
  DWORD session_gdi_handles =
      ::GetGuiResources(kGlobalGuiResources, GR_GDIOBJECTS);
  DWORD session_user_handles =
      ::GetGuiResources(kGlobalGuiResources, GR_USEROBJECTS);
  Alias(&peak_gdi_handles);
  Alias(&session_gdi_handles);
  Alias(&session_user_handles);

  const std::optional<GdiHandleCounts> by_type =
      CountGdiHandlesByType(::GetCurrentProcessId());
  // Stands in when the process couldn't be opened. In a dump, zero tracked handles beside a
  // nonzero `num_gdi_handles` suggest that the table wasn't read.
  const GdiHandleCounts zero;
  const GdiHandleCounts& counts = by_type ? *by_type : zero;
  // Each count gets a local of its own, so it shows up by name in the dump.
  int num_dcs = counts.dcs;
  int num_regions = counts.regions;
  int num_bitmaps = counts.bitmaps;
  int num_palettes = counts.palettes;
  int num_fonts = counts.fonts;
  int num_brushes = counts.brushes;
  int num_pens = counts.pens;
  int num_unknown = counts.unknown;
  int num_tracked = counts.total_tracked;
  Alias(&num_dcs);
  Alias(&num_regions);
  Alias(&num_bitmaps);
  Alias(&num_palettes);
  Alias(&num_fonts);
  Alias(&num_brushes);
  Alias(&num_pens);
  Alias(&num_unknown);
  Alias(&num_tracked);

  // Tested only now, so that the dump of a process with too many handles already has them split by
  // type.
  if (num_gdi_handles > kMaxGdiHandles)
    EndProcess();

  PROCESS_MEMORY_COUNTERS_EX memory = {};
  // The size tells the call that it was given the extended record, which begins with the same
  // fields as the plain one and adds `PrivateUsage`.
  memory.cb = sizeof(memory);
  static_assert(sizeof(memory) == 80, "the extended record");
  if (!::K32GetProcessMemoryInfo(
          ::GetCurrentProcess(),
          reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
          sizeof(memory))) {
    EndProcess();
  }
  Alias(&memory);
  if (memory.PagefileUsage > kLargeUsage)
    EndProcess();
  if (memory.PrivateUsage > kLargeUsage)
    EndProcess();

  // Height is negative for a top-down bitmap, hence the absolute value, and is widened to 64 bits
  // so the product can't overflow. A 10 by -10 bitmap gives 100 and is skipped; 20 by -10 gives
  // 200 and is tried.
  if (header && std::abs(int64_t{header->biHeight}) * header->biWidth > 100) {
    // A tiny bitmap on the same section tells a section that is the problem
    // from handles that are.
    header->biWidth = 5;
    // Changes the caller's header. Negative means top-down, so the trial bitmap has 25 pixels.
    header->biHeight = -5;
    void* bits = nullptr;
    HBITMAP bitmap = ::CreateDIBSection(
        nullptr, reinterpret_cast<BITMAPINFO*>(header), DIB_RGB_COLORS, &bits,
        shared_section, 0);
    // Even a tiny bitmap fails, so the size asked for wasn't the cause. On success the census
    // follows.
    if (!bitmap)
      EndProcess();
    ::DeleteObject(bitmap);
  }

  // A census of every process, and of this one's children.
  int num_processes = 0;
  int64_t sum_gdi = 0;
  int64_t sum_user = 0;
  DWORD largest_gdi = 0;
  int num_children = 0;
  int64_t children_gdi = 0;
  int64_t children_user = 0;
  DWORD largest_child_gdi = 0;
  // Aliased once, before the loop: as their addresses have escaped, the compiler must keep the
  // running totals in memory for the calls that follow.
  Alias(&num_processes);
  Alias(&sum_gdi);
  Alias(&sum_user);
  Alias(&largest_gdi);
  Alias(&num_children);
  Alias(&children_gdi);
  Alias(&children_user);
  Alias(&largest_child_gdi);
  win::ScopedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.IsValid())
    EndProcess();
  PROCESSENTRY32W entry = {};
  // `Process32FirstW` fails unless the size is set beforehand.
  entry.dwSize = sizeof(entry);
  static_assert(sizeof(entry) == 568, "the process entry");
  if (!::Process32FirstW(snapshot.Get(), &entry))
    EndProcess();
  const DWORD self = ::GetCurrentProcessId();
  do {
    win::ScopedHandle process(
        ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, entry.th32ProcessID));
    // A process that can't be opened is left out of every figure. In a do-while, `continue` still
    // evaluates the condition, so the walk moves on to the next process.
    if (!process.IsValid())
      continue;
    const DWORD gdi = ::GetGuiResources(process.Get(), GR_GDIOBJECTS);
    const DWORD user = ::GetGuiResources(process.Get(), GR_USEROBJECTS);
    ++num_processes;
    sum_gdi += gdi;
    sum_user += user;
    largest_gdi = std::max(largest_gdi, gdi);
    // This process is in the overall sums but not in the children's, which take only its direct
    // children.
    if (entry.th32ParentProcessID == self) {
      ++num_children;
      children_gdi += gdi;
      children_user += user;
      largest_child_gdi = std::max(largest_child_gdi, gdi);
    }
  } while (::Process32NextW(snapshot.Get(), &entry));
  // Closed explicitly, since the destructor won't run once the process stops.
  snapshot.Close();
  EndProcess();
}

}  // namespace base::debug
