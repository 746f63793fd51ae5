/*
 * Checks the PNG decoder against resources linked into this test program. Good pictures are
 * compared with bitmaps or known pixels, while truncated, foreign and oversized ones must come
 * back as null. Two further tests cover the COM apartment of the calling thread and a repeatable
 * run of randomly damaged pictures. ResourceBytes fetches the raw input and LoadOwn goes through
 * the whole resource path; the decoded handles go into OwnedBitmap, because the caller owns them.
 */
#include "brisel/updater/win/ui/png_bitmap.h"

#include <windows.h>

#include <objbase.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/win/owned_gdi_handle.h"
#include "brisel/updater/win/ui/progress_wnd.h"
#include "brisel/updater/win/ui/test/dib_pixels.h"
#include "gtest/gtest.h"

namespace updater::ui {
namespace {

// Resources of this test program (test/png_bitmap_test.rc).
constexpr int kLightBackgroundBitmapId = 9001;
constexpr int kDarkBackgroundBitmapId = 9002;
constexpr int kWidestPngId = 9010;
constexpr int kTooWidePngId = 9011;
constexpr int kTooTallPngId = 9012;

// Returns a copy, empty when the lookup, the load or the lock fails. Tests that expect a refusal
// assert on it first, since a missing resource would also give null and let them pass for the
// wrong reason.
std::vector<uint8_t> ResourceBytes(int id, const wchar_t* type) {
  HMODULE module = ::GetModuleHandleW(nullptr);
  HRSRC resource = ::FindResourceW(module, MAKEINTRESOURCEW(id), type);
  HGLOBAL loaded = resource ? ::LoadResource(module, resource) : nullptr;
  const auto* data =
      static_cast<const uint8_t*>(loaded ? ::LockResource(loaded) : nullptr);
  if (!data)
    return {};
  return {data, data + ::SizeofResource(module, resource)};
}

HBITMAP LoadOwn(int id) {
  return LoadPngBitmap(::GetModuleHandleW(nullptr), id);
}

TEST(PngBitmapTest, EachBackgroundDecodesToTheBitmapItStandsFor) {
  const struct {
    int png_id;
    int bitmap_id;
  } cases[] = {{kLightBackgroundId, kLightBackgroundBitmapId},
               {kDarkBackgroundId, kDarkBackgroundBitmapId}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.png_id);
    // The bitmap as the dialog loaded it when the resource was a bitmap.
    base::win::OwnedBitmap bitmap(
        test::LoadBitmapResource(::GetModuleHandleW(nullptr), c.bitmap_id));
    base::win::OwnedBitmap decoded(LoadOwn(c.png_id));
    test::ExpectSameDib(bitmap.Get(), decoded.Get(), 496, 282);
  }
}

TEST(PngBitmapTest, DecodesUpToTheLargestSideAndRefusesBeyond) {
  base::win::OwnedBitmap widest(LoadOwn(kWidestPngId));
  ASSERT_TRUE(widest.IsValid());
  const test::DibPixels pixels = test::ReadDibPixels(widest.Get());
  EXPECT_EQ(pixels.width, kMaxPngBitmapSide);
  EXPECT_EQ(pixels.height, 1);
  EXPECT_EQ(pixels.bits_per_pixel, 24);
  // make_png_fixtures.py: red x % 256, green 0, blue 128, stored BGR.
  ASSERT_EQ(pixels.rows.size(), 3u * kMaxPngBitmapSide);
  // Pixel 300 starts at byte 900. Its red value is 300 % 256 = 44, which differs from both blue
  // and green, so swapped channels would show.
  EXPECT_EQ(pixels.rows[3 * 300 + 0], 128);
  EXPECT_EQ(pixels.rows[3 * 300 + 1], 0);
  EXPECT_EQ(pixels.rows[3 * 300 + 2], 300 % 256);

  for (int id : {kTooWidePngId, kTooTallPngId}) {
    SCOPED_TRACE(id);
    // Proves that the resource exists, so the null below comes from the size limit and not from a
    // failed lookup.
    ASSERT_FALSE(ResourceBytes(id, kPngResourceType).empty());
    EXPECT_EQ(LoadOwn(id), nullptr);
  }
}

TEST(PngBitmapTest, RefusesWhatIsNotAPngPicture) {
  const std::vector<uint8_t> png =
      ResourceBytes(kLightBackgroundId, kPngResourceType);
  // Keeps the prefixes of 8 and 33 bytes below real truncations and inside the vector.
  ASSERT_GT(png.size(), 100u);
  const std::vector<uint8_t> bitmap =
      ResourceBytes(kLightBackgroundBitmapId, RT_BITMAP);
  ASSERT_FALSE(bitmap.empty());
  const std::string text = "not a picture at all";
  // The cuts follow the PNG layout: 8 bytes of signature, then the IHDR chunk of 4 + 4 + 13 + 4 =
  // 25 bytes, which ends at byte 33.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"text", {text.begin(), text.end()}},
      {"a bitmap", bitmap},
      {"the signature alone", {png.begin(), png.begin() + 8}},
      {"the header alone", {png.begin(), png.begin() + 33}},
      {"half the data", {png.begin(), png.begin() + png.size() / 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodePngBitmap(c.bytes), nullptr);
  }
}

TEST(PngBitmapTest, AMissingPictureIsNull) {
  EXPECT_EQ(LoadOwn(9999), nullptr);
  // A bitmap resource of the same id is not a picture of this type.
  EXPECT_EQ(LoadOwn(kLightBackgroundBitmapId), nullptr);
}

// Whether the calling thread has no apartment: then it can join one.
bool ThreadHasNoApartment() {
  // S_OK means this call was the first to join; S_FALSE or RPC_E_CHANGED_MODE means an apartment
  // was there already. Only a successful call is balanced by CoUninitialize.
  const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (SUCCEEDED(hr))
    ::CoUninitialize();
  return hr == S_OK;
}

TEST(PngBitmapTest, DecodesInAnyApartmentAndLeavesItAsItWas) {
  const std::vector<uint8_t> png =
      ResourceBytes(kDarkBackgroundId, kPngResourceType);
  const struct {
    const char* name;
    bool join;
    DWORD model;
  } cases[] = {{"no apartment", false, 0},
               {"multithreaded", true, COINIT_MULTITHREADED},
               {"single-threaded", true, COINIT_APARTMENTTHREADED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool decoded = false;
    bool same_after = false;
    // An apartment belongs to a thread, so each case gets a new one and cannot inherit the state
    // of the case before.
    std::thread thread([&] {
      if (c.join) {
        // A failure here leaves only the lambda; both flags then stay false and the expectations
        // after the join fail too.
        ASSERT_EQ(::CoInitializeEx(nullptr, c.model), S_OK);
      }
      base::win::OwnedBitmap bitmap(DecodePngBitmap(png));
      decoded = bitmap.IsValid();
      if (!c.join) {
        same_after = ThreadHasNoApartment();
        return;
      }
      // Joining the same kind again only counts up.
      const HRESULT again = ::CoInitializeEx(nullptr, c.model);
      // S_FALSE shows that the thread's own join still counts. Had the decoder released one too
      // many, this call would have been a first join and returned S_OK.
      same_after = again == S_FALSE;
      // Balances the probe; the unconditional call after it balances the join at the top of the
      // thread.
      if (SUCCEEDED(again))
        ::CoUninitialize();
      ::CoUninitialize();
    });
    thread.join();
    EXPECT_TRUE(decoded);
    EXPECT_TRUE(same_after);
  }
}

// The CRC of each chunk made right again, so that a changed byte reaches
// the decoder's reading of the chunk rather than its checksum test.
void MendChunkChecksums(std::vector<uint8_t>& png) {
  // The CRC-32 remainder of each byte value, so that the loop below advances a byte at a time.
  uint32_t table[256];
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k)
      c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  // Chunks begin after the 8-byte signature. Each takes 12 bytes besides its data: length, type
  // and CRC. An IHDR at 8 with length 13 puts the next chunk at 33.
  size_t at = 8;
  while (at + 12 <= png.size()) {
    const uint32_t length = (uint32_t{png[at]} << 24) |
                            (uint32_t{png[at + 1]} << 16) |
                            (uint32_t{png[at + 2]} << 8) | png[at + 3];
    // A damaged length may reach past the end. Subtracting from the size, which the loop condition
    // keeps from going below zero, avoids the overflow that adding to `at` could cause.
    if (length > png.size() - at - 12)
      return;
    uint32_t crc = 0xffffffffu;
    // The CRC covers the type and the data but not the length field.
    for (size_t i = at + 4; i < at + 8 + length; ++i)
      crc = table[(crc ^ png[i]) & 0xff] ^ (crc >> 8);
    crc ^= 0xffffffffu;
    // Stored with the highest byte first, like the length.
    for (int i = 0; i < 4; ++i)
      png[at + 8 + length + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    at += 12 + length;
  }
}

TEST(PngBitmapTest, ChangedPicturesDecodeWithinTheLimitsOrNotAtAll) {
  const std::vector<uint8_t> original =
      ResourceBytes(kLightBackgroundId, kPngResourceType);
  ASSERT_FALSE(original.empty());
  // The fixed seed gives the same 300 pictures in each run, so a failure can be repeated.
  std::mt19937 random(73);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> png = original;
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < changes; ++i)
      png[random() % png.size()] = static_cast<uint8_t>(random());
    // Cuts to between 8 bytes and one less than the full size. It comes before the mending, so
    // that the checksums are computed over the bytes that remain.
    if (round % 5 == 0)
      png.resize(8 + random() % (png.size() - 8));
    if (round % 2 == 0)
      MendChunkChecksums(png);
    base::win::OwnedBitmap bitmap(DecodePngBitmap(png));
    // A refusal is a correct outcome here; only a picture that does decode has limits to meet.
    if (!bitmap.IsValid())
      continue;
    const test::DibPixels pixels = test::ReadDibPixels(bitmap.Get());
    EXPECT_GE(pixels.width, 1);
    EXPECT_LE(pixels.width, kMaxPngBitmapSide);
    EXPECT_GE(pixels.height, 1);
    EXPECT_LE(pixels.height, kMaxPngBitmapSide);
    EXPECT_EQ(pixels.bits_per_pixel, 24);
  }
}

}  // namespace
}  // namespace updater::ui
