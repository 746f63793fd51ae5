/*
 * Reads the pixels of device-independent bitmaps and compares two of them byte by byte for tests.
 * The comparison takes both bitmaps through the same reader, so size, depth and rows are checked
 * on equal terms.
 */
#include "brisel/updater/win/ui/test/dib_pixels.h"

#include <cstdlib>

#include "gtest/gtest.h"

namespace updater::test {

// Returns the result as it was constructed when the handle is null or the bitmap is not a DIB
// section, whose bits alone can be read directly.
DibPixels ReadDibPixels(HBITMAP bitmap) {
  DibPixels pixels;
  DIBSECTION section = {};
  if (!bitmap ||
      ::GetObjectW(bitmap, sizeof(section), &section) != sizeof(section) ||
      !section.dsBm.bmBits) {
    return pixels;
  }
  ::GdiFlush();
  pixels.width = section.dsBmih.biWidth;
  pixels.height = section.dsBmih.biHeight;
  pixels.bits_per_pixel = section.dsBmih.biBitCount;
  const auto* bits = static_cast<const uint8_t*>(section.dsBm.bmBits);
  // The row width in bytes includes padding, so padding is compared too. The height may be
  // negative for top-down bitmaps, hence the absolute value.
  pixels.rows.assign(bits,
                     bits + static_cast<size_t>(section.dsBm.bmWidthBytes) *
                                std::abs(section.dsBm.bmHeight));
  return pixels;
}

HBITMAP LoadBitmapResource(HMODULE module, int id) {
  return static_cast<HBITMAP>(::LoadImageW(
      module, MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
}

void ExpectSameDib(HBITMAP expected_bitmap,
                   HBITMAP actual_bitmap,
                   LONG width,
                   LONG height) {
  ASSERT_TRUE(expected_bitmap);
  ASSERT_TRUE(actual_bitmap);
  const DibPixels expected = ReadDibPixels(expected_bitmap);
  const DibPixels actual = ReadDibPixels(actual_bitmap);
  EXPECT_EQ(expected.width, width);
  EXPECT_EQ(expected.height, height);
  EXPECT_EQ(expected.bits_per_pixel, 24);
  EXPECT_EQ(actual.width, expected.width);
  EXPECT_EQ(actual.height, expected.height);
  EXPECT_EQ(actual.bits_per_pixel, expected.bits_per_pixel);
  // Must stop on a mismatch, because the loop indexes both buffers with one counter.
  ASSERT_EQ(actual.rows.size(), expected.rows.size());
  size_t differing = 0;
  size_t first = 0;
  for (size_t i = 0; i < expected.rows.size(); ++i) {
    // The count rises only on a difference, so the index is stored just for the first one.
    if (actual.rows[i] != expected.rows[i] && differing++ == 0)
      first = i;
  }
  EXPECT_EQ(differing, 0u) << "first at byte " << first << ": "
                           << int{actual.rows[first]} << " instead of "
                           << int{expected.rows[first]};
}

}  // namespace updater::test
