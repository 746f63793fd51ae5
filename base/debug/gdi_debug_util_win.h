// Diagnostics of exhausted GDI and USER handles: the figures a crash dump
// needs to tell which kind of handle ran out, and who holds them.
#ifndef BASE_DEBUG_GDI_DEBUG_UTIL_WIN_H_
#define BASE_DEBUG_GDI_DEBUG_UTIL_WIN_H_

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

#include <optional>

namespace base::debug {

// A process's GDI handles by type, read from the shared GDI handle table.
struct GdiHandleCounts {
  int dcs = 0;
  int regions = 0;
  int bitmaps = 0;
  int palettes = 0;
  int fonts = 0;
  int brushes = 0;
  int pens = 0;
  int unknown = 0;
  int total_tracked = 0;
};

// Gathers the handle, memory and process figures into this function's
// stack frame, then ends the process with a breakpoint trap, so that the
// crash dump shows what was exhausted. `header`, when given, is tried as a
// small bitmap on `shared_section`.
[[noreturn]] void ReportGdiExhaustion(BITMAPINFOHEADER* header = nullptr,
                                      HANDLE shared_section = nullptr);

// Absent when the process cannot be opened; zero counts (logged) when its
// handle table cannot be read.
std::optional<GdiHandleCounts> CountGdiHandlesByType(DWORD process_id);

namespace internal {

// Counts the entries of a GDI handle table (24-byte entries) owned by
// `process_id`, matched on its low 16 bits.
GdiHandleCounts CountGdiTableEntries(const uint8_t* table,
                                     size_t entries,
                                     DWORD process_id);

}  // namespace internal

}  // namespace base::debug

#endif  // BASE_DEBUG_GDI_DEBUG_UTIL_WIN_H_
