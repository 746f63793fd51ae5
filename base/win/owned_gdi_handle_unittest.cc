/*
 * Checks OwnedGdiHandle against live GDI and icon objects: each test makes a raw handle, hands it
 * to an owner, and asks the system whether the object still exists once the owner has replaced,
 * moved, released or freed it.
 */
#include "base/win/owned_gdi_handle.h"

#include <windows.h>

#include "gtest/gtest.h"

namespace base::win {
namespace {

TEST(OwnedGdiHandleTest, BrushAndBitmapAreDeletedWhenReplaced) {
  HBRUSH brush = ::CreateSolidBrush(RGB(1, 2, 3));
  ASSERT_NE(brush, nullptr);
  {
    OwnedBrush owned(brush);
    EXPECT_EQ(::GetObjectType(brush), static_cast<DWORD>(OBJ_BRUSH));
  }
  // GetObjectType returns 0 for a handle that names no object, which shows that the owner's
  // destructor freed the brush.
  EXPECT_EQ(::GetObjectType(brush), 0u);

  HBITMAP bitmap = ::CreateBitmap(2, 2, 1, 32, nullptr);
  ASSERT_NE(bitmap, nullptr);
  OwnedBitmap owned(bitmap);
  owned.Reset(bitmap);  // The held object stays.
  EXPECT_EQ(::GetObjectType(bitmap), static_cast<DWORD>(OBJ_BITMAP));
  OwnedBitmap moved(std::move(owned));
  EXPECT_FALSE(owned.IsValid());  // NOLINT(bugprone-use-after-move)
  moved.Reset();
  EXPECT_EQ(::GetObjectType(bitmap), 0u);
}

TEST(OwnedGdiHandleTest, IconIsDestroyed) {
  const BYTE and_mask[4 * 4 / 8 * 4] = {};
  const BYTE xor_mask[4 * 4 / 8 * 4] = {};
  HICON icon = ::CreateIcon(nullptr, 4, 4, 1, 1, and_mask, xor_mask);
  ASSERT_NE(icon, nullptr);
  ICONINFO info = {};
  // GetIconInfo creates copies of both bitmaps, which the caller must delete.
  ASSERT_TRUE(::GetIconInfo(icon, &info));
  ::DeleteObject(info.hbmColor);
  ::DeleteObject(info.hbmMask);
  OwnedIcon owned(icon);
  HICON released = owned.Release();
  EXPECT_EQ(released, icon);
  // Release gave up ownership, so the icon has to be handed back before Reset can destroy it.
  owned.Reset(released);
  owned.Reset();
  EXPECT_FALSE(::GetIconInfo(icon, &info));
}

}  // namespace
}  // namespace base::win
