// The pixels of a DIB section as it holds them, for window tests that
// compare a decoded picture with the bitmap it stands for.
#ifndef BRISEL_UPDATER_WIN_UI_TEST_DIB_PIXELS_H_
#define BRISEL_UPDATER_WIN_UI_TEST_DIB_PIXELS_H_

#include <windows.h>

#include <cstdint>
#include <vector>

namespace updater::test {

struct DibPixels {
  LONG width = 0;
  // Negative for a top-down section, as its header says.
  LONG height = 0;
  WORD bits_per_pixel = 0;
  // Its rows as they lie in memory, padding included.
  std::vector<uint8_t> rows;
};

// Empty (all zero) when `bitmap` is not a DIB section.
DibPixels ReadDibPixels(HBITMAP bitmap);

// The bitmap resource `id` of `module` as LoadImageW makes it a DIB section
// (LR_CREATEDIBSECTION); the caller owns it.
HBITMAP LoadBitmapResource(HMODULE module, int id);

// gtest expectations: `expected` is a bottom-up 24-bit DIB section of
// width x height pixels, and `actual` has its header and every byte of its
// rows; the message counts the bytes that differ and names the first.
void ExpectSameDib(HBITMAP expected, HBITMAP actual, LONG width, LONG height);

}  // namespace updater::test

#endif  // BRISEL_UPDATER_WIN_UI_TEST_DIB_PIXELS_H_
