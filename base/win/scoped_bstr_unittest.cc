/*
 * Checks who owns a BSTR after allocation, reset, release and move, mostly by comparing raw
 * pointers, which also shows that no copy was made. Contents are compared by their stored length
 * and not up to the first NUL.
 */
#include "base/win/scoped_bstr.h"

#include <windows.h>

#include <oleauto.h>

#include <cstring>
#include <string_view>

#include "gtest/gtest.h"

namespace base::win {
namespace {

// Takes the length from the BSTR's own prefix, so embedded NULs stay part of the view.
std::wstring_view View(BSTR bstr) {
  return std::wstring_view(bstr, ::SysStringLen(bstr));
}

TEST(OwnedBstrTest, EmptyViewGivesAnEmptyBstrNotNull) {
  OwnedBstr bstr = AllocBstrFromWide(std::wstring_view());
  ASSERT_NE(bstr.Get(), nullptr);
  EXPECT_EQ(::SysStringLen(bstr.Get()), 0u);
  EXPECT_EQ(bstr.Get()[0], L'\0');
}

TEST(OwnedBstrTest, CopiesTheWholeViewIncludingNuls) {
  // The length is given because the view would otherwise end at the NUL and hold one character.
  const std::wstring_view text(L"a\0b", 3);
  OwnedBstr bstr = AllocBstrFromWide(text);
  EXPECT_EQ(View(bstr.Get()), text);
  EXPECT_EQ(bstr.Get()[3], L'\0');
}

TEST(OwnedBstrTest, ResetReplacesAndKeepsTheSameString) {
  OwnedBstr bstr = AllocBstrFromWide(L"first");
  BSTR second = ::SysAllocString(L"second");
  bstr.Reset(second);
  EXPECT_EQ(bstr.Get(), second);
  bstr.Reset(second);  // The held string is not freed.
  EXPECT_EQ(View(bstr.Get()), L"second");
  bstr.Reset();
  EXPECT_EQ(bstr.Get(), nullptr);
}

TEST(OwnedBstrTest, AllocateBytesGivesARoomToFill) {
  OwnedBstr bstr = AllocBstrFromWide(L"old");
  BSTR room = bstr.AllocateBytes(5);
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(bstr.Get(), room);
  // Five bytes are no whole number of characters, so the size is checked in bytes.
  EXPECT_EQ(::SysStringByteLen(room), 5u);
  std::memcpy(room, "hello", 5);
  EXPECT_EQ(std::memcmp(bstr.Get(), "hello", 5), 0);
}

TEST(OwnedBstrTest, ReleaseHandsOverAndFreeEmpties) {
  OwnedBstr bstr = AllocBstrFromWide(L"out");
  BSTR out = ReleaseBstr(bstr);
  EXPECT_EQ(bstr.Get(), nullptr);
  // The test now owns the string and has to free it itself.
  EXPECT_EQ(View(out), L"out");
  ::SysFreeString(out);

  OwnedBstr other = AllocBstrFromWide(L"gone");
  FreeBstr(other);
  EXPECT_EQ(other.Get(), nullptr);
}

TEST(OwnedBstrTest, MoveTransfersTheString) {
  OwnedBstr source = AllocBstrFromWide(L"moved");
  BSTR raw = source.Get();
  OwnedBstr target(std::move(source));
  EXPECT_EQ(source.Get(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(target.Get(), raw);
  OwnedBstr assigned = AllocBstrFromWide(L"replaced");
  // The target already holds a string, so this covers replacement as well as transfer.
  assigned = std::move(target);
  EXPECT_EQ(assigned.Get(), raw);
}

}  // namespace
}  // namespace base::win
