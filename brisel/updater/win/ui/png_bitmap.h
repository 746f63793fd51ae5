// The installer windows' pictures ship as PNG resources (a few hundred bytes
// where the bitmap takes hundreds of KB) and are decoded once, with the
// Windows Imaging Component, into the 24-bit DIB section the window draws.
#ifndef BRISEL_UPDATER_WIN_UI_PNG_BITMAP_H_
#define BRISEL_UPDATER_WIN_UI_PNG_BITMAP_H_

#include <windows.h>

#include <cstdint>
#include <span>

namespace updater::ui {

// The resource type of the pictures, as the resource scripts name it.
inline constexpr wchar_t kPngResourceType[] = L"PNG";

// The largest width and height decoded: the program's pictures are a few
// hundred pixels wide, so anything beyond is refused before any bitmap is
// made.
inline constexpr int kMaxPngBitmapSide = 1024;

// A bottom-up 24-bit DIB section of the picture's size, as LoadImageW with
// LR_CREATEDIBSECTION makes from a 24-bit bitmap resource; the caller owns
// it. Null when `png` is not a PNG picture of at most kMaxPngBitmapSide
// pixels each way or cannot be decoded.
HBITMAP DecodePngBitmap(std::span<const uint8_t> png);

// DecodePngBitmap of the resource `id` of type kPngResourceType in
// `module`; null when the resource is missing or does not decode.
HBITMAP LoadPngBitmap(HMODULE module, int id);

}  // namespace updater::ui

#endif  // BRISEL_UPDATER_WIN_UI_PNG_BITMAP_H_
