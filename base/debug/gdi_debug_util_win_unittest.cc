/*
 * Checks the GDI handle count in two ways and the crash report in child processes. One test takes
 * a live count before and after creating three bitmaps, two fonts and four pens, and compares the
 * differences, since the process may own other handles already. Another lays out a small handle
 * table by hand, so owner matching and type decoding are tested without the system's table. The
 * death tests read the exit code the report leaves.
 */
#include "base/debug/gdi_debug_util_win.h"

#include <windows.h>

#include <string.h>

#include <vector>

#include "base/test/scoped_log_capture.h"
#include "base/test/wine.h"
#include "gtest/gtest.h"

namespace base::debug {
namespace {

// GDI objects of known types, deleted at the end.
class KnownObjects {
 public:
  KnownObjects() {
    HDC screen = ::GetDC(nullptr);
    for (int i = 0; i < 3; ++i)
      objects_.push_back(::CreateCompatibleBitmap(screen, 4, 4));
    ::ReleaseDC(nullptr, screen);
    for (int i = 0; i < 2; ++i)
      objects_.push_back(::CreateFontW(12, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0,
                                       0, 0, 0, L"Arial"));
    for (int i = 0; i < 4; ++i)
      objects_.push_back(::CreatePen(PS_SOLID, 1, RGB(i, 0, 0)));
    // A failed creation would otherwise show up only later, as a wrong difference between the
    // counts.
    for (HGDIOBJ object : objects_)
      EXPECT_NE(object, nullptr);
  }
  ~KnownObjects() {
    for (HGDIOBJ object : objects_)
      ::DeleteObject(object);
  }

 private:
  std::vector<HGDIOBJ> objects_;
};

TEST(GdiDebugUtilTest, CountsTheProcessHandlesByType) {
  test::ScopedLogCapture log;
  const std::optional<GdiHandleCounts> before =
      CountGdiHandlesByType(::GetCurrentProcessId());
  // Stays in scope to the end of the test, so its nine objects are still alive when the second
  // count is taken.
  KnownObjects objects;
  const std::optional<GdiHandleCounts> after =
      CountGdiHandlesByType(::GetCurrentProcessId());
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(after.has_value());
  // The table was read: no failure was logged.
  EXPECT_TRUE(log.lines.empty()) << log.lines[0].second;
  EXPECT_EQ(after->total_tracked,
            after->dcs + after->regions + after->bitmaps + after->palettes +
                after->fonts + after->brushes + after->pens + after->unknown);
  // With no entry matched to this process, the differences below would be 0 instead of 3, 2 and 4.
  if (after->total_tracked == 0)
    SKIP_UNDER_WINE("the shared GDI handle table records no owning process");
  EXPECT_EQ(after->bitmaps - before->bitmaps, 3);
  EXPECT_EQ(after->fonts - before->fonts, 2);
  EXPECT_EQ(after->pens - before->pens, 4);
}

TEST(GdiDebugUtilTest, TableEntriesCountByOwnerAndType) {
  constexpr size_t kEntries = 12;
  uint8_t table[kEntries * 24] = {};
  // The owner goes at byte 8 of an entry and the type at byte 14, so entry 3 has them at bytes 80
  // and 86. Entry 11 is never filled and keeps owner 0.
  auto put = [&table](size_t index, uint16_t owner, uint16_t type) {
    memcpy(table + index * 24 + 8, &owner, 2);
    memcpy(table + index * 24 + 14, &type, 2);
  };
  // Process 0x12345 is matched on its low 16 bits, 0x2345.
  put(0, 0x2345, 1);
  put(1, 0x2345, 4);
  put(2, 0x2345, 5);
  put(3, 0x2345, 0x85);  // a bitmap with the high flag bit
  put(4, 0x2345, 8);
  put(5, 0x2345, 10);
  put(6, 0x2345, 16);
  put(7, 0x2345, 48);
  put(8, 0x2345, 0x33);  // no known type
  put(9, 0x2346, 5);     // another process
  // 0x1234 is the leading digits of 0x12345, not its low 16 bits, so it must not match.
  put(10, 0x1234, 5);
  const GdiHandleCounts counts =
      internal::CountGdiTableEntries(table, kEntries, 0x12345);
  EXPECT_EQ(counts.dcs, 1);
  EXPECT_EQ(counts.regions, 1);
  // Entries 2 and 3; entries 9 and 10 are also of type 5 but have other owners.
  EXPECT_EQ(counts.bitmaps, 2);
  EXPECT_EQ(counts.palettes, 1);
  EXPECT_EQ(counts.fonts, 1);
  EXPECT_EQ(counts.brushes, 1);
  EXPECT_EQ(counts.pens, 1);
  EXPECT_EQ(counts.unknown, 1);
  // Entries 0 to 8, with the one of unknown type included.
  EXPECT_EQ(counts.total_tracked, 9);
}

TEST(GdiDebugUtilTest, AProcessThatCannotBeOpenedHasNoCounts) {
  // Process id 0 is the idle process, which no one may open.
  EXPECT_FALSE(CountGdiHandlesByType(0).has_value());
}

TEST(GdiDebugUtilDeathTest, ReportEndsWithABreakpoint) {
  // An unhandled breakpoint exception ends a Windows process with the exception code as its exit
  // code.
  const int kBreakpoint = static_cast<int>(EXCEPTION_BREAKPOINT);
  EXPECT_EXIT(ReportGdiExhaustion(), testing::ExitedWithCode(kBreakpoint),
              "");
  EXPECT_EXIT(
      {
        KnownObjects objects;
        BITMAPINFOHEADER header = {};
        header.biSize = sizeof(header);
        header.biWidth = 100;
        header.biHeight = 100;
        header.biPlanes = 1;
        header.biBitCount = 32;
        ReportGdiExhaustion(&header, nullptr);
      },
      testing::ExitedWithCode(kBreakpoint), "");
}

}  // namespace
}  // namespace base::debug
