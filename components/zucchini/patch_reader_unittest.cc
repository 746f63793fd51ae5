/*
 * Checks how a serialised patch is parsed and validated, and how the streams over its buffers
 * decode and end. The patch tests start from one small patch, a single element over 16-byte files,
 * and alter its records or its bytes before calling PatchReader::Create. A malformed patch must
 * fail with one given message, so each alteration has to leave the earlier checks satisfied. The
 * stream tests at the end feed buffers to the streams directly.
 */
#include "components/zucchini/patch_reader.h"

#include <functional>
#include <string>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "components/zucchini/test/patch_writer.h"
#include "gtest/gtest.h"

namespace zucchini {
namespace {

using test::AppendVarInt;
using test::AppendVarUInt;
using test::ElementRecords;

ByteView View(const std::vector<uint8_t>& bytes) {
  // The view points into the vector, so the vector must outlive it and any reader made from it.
  return ByteView(bytes.data(), bytes.size());
}

ZucchiniPatchHeader Header(uint32_t old_size, uint32_t new_size) {
  return {kPatchMagic, 2, 0, old_size, 0, new_size, 0};
}

// A 16-byte element: old [2, 10) copied to new [4, 12), the rest extra
// data, one raw delta, no references.
ElementRecords ValidElement() {
  ElementRecords e;
  e.header = {0, 16, 0, 16, kExeNoOp, 1};
  AppendVarInt(2, &e.src_skip);
  AppendVarUInt(4, &e.dst_skip);
  AppendVarUInt(8, &e.length);
  // The copy covers 8 of the 16 new bytes, which leaves 8. The reader accepts no other amount, so
  // this depends on the copy length above.
  e.extra_data.assign(8, 0xEE);
  AppendVarUInt(3, &e.raw_delta_skip);
  e.raw_delta_diff.push_back(1);
  return e;
}

// The patch comes from a function, so it is built only when its row runs, before log capture
// begins.
struct MalformedCase {
  const char* message;
  std::function<std::vector<uint8_t>()> make;
};

std::vector<uint8_t> With(
    std::function<void(ZucchiniPatchHeader&, ElementRecords&)> change) {
  ZucchiniPatchHeader header = Header(16, 16);
  ElementRecords e = ValidElement();
  change(header, e);
  return test::SerializePatch(header, {e});
}

// Offset of the first element's buffers in a serialised patch.
constexpr size_t kElementStart = 24 + 4;
// An element header takes 22 bytes: four 4-byte offsets and lengths, a 4-byte type and a 2-byte
// version. Before it come 24 bytes of patch header and the 4-byte element count.
constexpr size_t kBuffersStart = kElementStart + 22;

TEST(PatchReaderTest, ValidPatchIsRead) {
  std::vector<uint8_t> patch = With([](auto&, auto&) {});
  base::test::ScopedLogCapture log;
  std::optional<PatchReader> reader = PatchReader::Create(View(patch));
  ASSERT_TRUE(reader);
  EXPECT_TRUE(log.lines.empty());
  ASSERT_EQ(1u, reader->elements().size());
  const ElementReader& element = reader->elements()[0];
  EXPECT_EQ(kExeNoOp, element.exe_type());
  EXPECT_EQ(16u, element.new_element().length);
  EquivalenceStream eqs = element.GetEquivalenceStream();
  EXPECT_EQ((Equivalence{2, 4, 8}), eqs.GetNext());
  // The only triple is used up, so nullopt comes with Done() true, the mark of a regular end.
  EXPECT_EQ(std::nullopt, eqs.GetNext());
  EXPECT_TRUE(eqs.Done());
  RawDeltaStream raw = element.GetRawDeltaStream();
  EXPECT_EQ((RawDeltaUnit{3, 1}), raw.GetNext());
  EXPECT_EQ(std::nullopt, raw.GetNext());
  EXPECT_EQ(8u, element.GetExtraData().size());
  // No list was written for tag 0; asking for it gives a stream that is already at its end.
  EXPECT_TRUE(element.GetExtraTargetStream(0).Done());
}

// One row per message of the reader; each patch fails Create with that
// message as its last error line.
TEST(PatchReaderTest, MalformedPatches) {
  // The truncated patches stop one byte short of a complete field: 23 of 24 header bytes, 27 of 28
  // up to the element count, 21 of 22 element header bytes, 3 of 4 size bytes.
  const MalformedCase cases[] = {
      {"Impossible to read header from source.",
       [] { return std::vector<uint8_t>(23, 0); }},
      {"Patch contains invalid magic.",
       [] { return With([](auto& h, auto&) { h.magic = 0x6363755B; }); }},
      {"Patch major version doesn't match. Expected: 2, Actual: 3.",
       [] { return With([](auto& h, auto&) { h.major_version = 3; }); }},
      {"Impossible to read element_count from source.",
       [] {
         std::vector<uint8_t> p = With([](auto&, auto&) {});
         p.resize(27);
         return p;
       }},
      {"Impossible to read ElementMatch from source.",
       [] {
         std::vector<uint8_t> p = With([](auto&, auto&) {});
         p.resize(kElementStart + 21);
         return p;
       }},
      {"Invalid ExecutableType found.",
       [] {
         // "NoOp" in the opposite byte order is no known code.
         return With([](auto&, auto& e) { e.header.exe_type = 0x4E6F4F70; });
       }},
      {"Element version doesn't match. Expected: 1, Actual: 2.",
       [] { return With([](auto&, auto& e) { e.header.version = 2; }); }},
      {"Element version doesn't match. Expected: 65535, Actual: 1.",
       [] {
         return With([](auto&, auto& e) { e.header.exe_type = kExeZtf; });
       }},
      {"Empty patch element found.",
       [] { return With([](auto&, auto& e) { e.header.old_length = 0; }); }},
      {"Impossible to read buffer size from source.",
       [] {
         std::vector<uint8_t> p = With([](auto&, auto&) {});
         p.resize(kBuffersStart + 3);
         return p;
       }},
      {"Impossible to read buffer content from source.",
       [] {
         std::vector<uint8_t> p = With([](auto&, auto&) {});
         // This is the lowest byte of a little-endian count, which goes from 1 to 255.
         p[kBuffersStart] = 0xFF;  // old-skip count overruns the patch
         return p;
       }},
      {"Out of bounds equivalence detected.",
       [] {
         // Length 0 at old_offset == old_length still lies outside.
         return With([](auto&, auto& e) {
           e.src_skip.clear();
           e.length.clear();
           AppendVarInt(16, &e.src_skip);
           AppendVarUInt(0, &e.length);
           // Nothing is copied, so all 16 new bytes must be extra data and a raw delta would have
           // no byte to change. Only the bounds stay wrong.
           e.extra_data.assign(16, 0);
           e.raw_delta_skip.clear();
           e.raw_delta_diff.clear();
         });
       }},
      {"Out of bounds equivalence detected.",
       [] {
         return With([](auto&, auto& e) {
           // The old side still fits, 2 + 13 = 15 of 16, so only the new side fails.
           e.length.clear();
           AppendVarUInt(13, &e.length);  // new [4, 17)
         });
       }},
      {"Incorrect amount of extra_data.",
       [] { return With([](auto&, auto& e) { e.extra_data.push_back(0); }); }},
      {"Impossible to read pool_count from source.",
       [] {
         std::vector<uint8_t> p = With([](auto&, auto&) {});
         p.resize(p.size() - 1);
         return p;
       }},
      {"Impossible to read pool_tag from source.",
       [] {
         std::vector<uint8_t> p = With([](auto&, auto&) {});
         p[p.size() - 4] = 1;  // pool_count 1, nothing after it
         return p;
       }},
      {"Invalid pool_tag encountered in ExtraTargetList.",
       [] {
         return With([](auto&, auto& e) {
           e.extra_targets.push_back({255, {}});
         });
       }},
      {"Multiple ExtraTargetList found for the same pool_tag.",
       [] {
         return With([](auto&, auto& e) {
           e.extra_targets.push_back({3, {1}});
           e.extra_targets.push_back({3, {2}});
         });
       }},
      {"Invalid element encountered.",
       [] {
         // The old range passes old_size.
         return With([](auto& h, auto&) { h.old_size = 15; });
       }},
      {"Invalid element encountered.",
       [] {
         // The new range does not start where the previous one ended.
         return With([](auto& h, auto& e) {
           // The file grows with the shift, so the element's [1, 17) still fits and only the gap
           // at byte 0 is wrong.
           h.new_size = 17;
           e.header.new_offset = 1;
         });
       }},
      {"Patch elements don't fully cover new image file.",
       [] { return With([](auto& h, auto&) { h.new_size = 17; }); }},
      {"Patch elements don't fully cover new image file.",
       [] { return test::SerializePatch(Header(16, 1), {}); }},
      {"Patch was not fully consumed.",
       [] {
         std::vector<uint8_t> p = With([](auto&, auto&) {});
         p.push_back(0);
         return p;
       }},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<uint8_t> patch = c.make();
    // The capture starts after make(), so it holds only what Create logs.
    base::test::ScopedLogCapture log;
    EXPECT_FALSE(PatchReader::Create(View(patch)));
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(logging::LOGGING_ERROR, log.lines.back().first);
    EXPECT_EQ(c.message, log.lines.back().second);
  }
}

TEST(PatchReaderTest, AcceptedEdgeCases) {
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"minor version 7", With([](auto& h, auto&) { h.minor_version = 7; })},
      {"no elements for an empty new image",
       test::SerializePatch(Header(16, 0), {})},
      {"pool_count 0 and a tag-3 list", With([](auto&, auto& e) {
         e.extra_targets.push_back({3, {1, 2}});
       })},
      {"no equivalences, all extra data", With([](auto&, auto& e) {
         e.src_skip.clear();
         e.dst_skip.clear();
         e.length.clear();
         // All 16 bytes now come from extra data. The raw delta at copied byte 3 stays although
         // nothing is copied, and Create is expected to accept that.
         e.extra_data.assign(16, 1);
       })},
      {"an old skip more than the other buffers",
       With([](auto&, auto& e) { AppendVarInt(1, &e.src_skip); })},
      {"an old skip below 0 ends the stream", With([](auto&, auto& e) {
         // The second triple would start below old offset 0. The stream stops before it, and the
         // first triple's 8 bytes plus 8 extra bytes still make 16.
         AppendVarInt(-100, &e.src_skip);
         AppendVarUInt(0, &e.dst_skip);
         AppendVarUInt(1, &e.length);
       })},
  };
  for (const auto& [name, patch] : cases) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(PatchReader::Create(View(patch)));
  }
}

TEST(PatchReaderTest, ElementsMayShareOrReverseOldRanges) {
  ZucchiniPatchHeader header = Header(16, 32);
  ElementRecords second = ValidElement();
  // New ranges must follow each other without a gap, here [0, 16) and [16, 32), while both
  // elements read the same old [0, 16).
  second.header.new_offset = 16;
  second.header.old_offset = 0;
  ElementRecords first = ValidElement();
  first.header.old_offset = 0;
  std::vector<uint8_t> patch = test::SerializePatch(header, {first, second});
  std::optional<PatchReader> reader = PatchReader::Create(View(patch));
  ASSERT_TRUE(reader);
  EXPECT_EQ(2u, reader->elements().size());
}

TEST(PatchStreamsTest, RawDeltaZeroDiffEndsStream) {
  std::vector<uint8_t> skip = {0, 0, 0};
  std::vector<uint8_t> diff = {5, 0, 7};
  RawDeltaStream stream(View(skip), View(diff));
  EXPECT_EQ((RawDeltaUnit{0, 5}), stream.GetNext());
  // The unit with diff 0 is refused and the one with diff 7 is never reached. Done() stays false,
  // which lets a caller tell refused data from the end.
  EXPECT_EQ(std::nullopt, stream.GetNext());
  EXPECT_FALSE(stream.Done());
}

TEST(PatchStreamsTest, ExtraTargetsIncrease) {
  // Each value after the first counts from the previous target plus 1: 3, then 3 + 1 + 0 = 4, then
  // 4 + 1 + 4 = 9.
  std::vector<uint8_t> deltas = {3, 0, 4};
  ExtraTargetStream stream(View(deltas));
  EXPECT_EQ(3u, stream.GetNext());
  EXPECT_EQ(4u, stream.GetNext());
  EXPECT_EQ(9u, stream.GetNext());
  EXPECT_EQ(std::nullopt, stream.GetNext());
  EXPECT_TRUE(stream.Done());
}

TEST(PatchStreamsTest, EquivalenceOffsetsOverflow) {
  // An old offset that would pass 2^32 - 1 ends the stream.
  std::vector<uint8_t> src, dst, len;
  // Each skip is the largest signed 32-bit value. Three triples are encoded, but the second
  // GetNext already returns nullopt.
  AppendVarInt(0x7FFFFFFF, &src);
  AppendVarInt(0x7FFFFFFF, &src);
  AppendVarInt(0x7FFFFFFF, &src);
  for (int i = 0; i < 3; ++i) {
    AppendVarUInt(0, &dst);
    AppendVarUInt(1, &len);
  }
  EquivalenceStream stream(View(src), View(dst), View(len));
  EXPECT_EQ((Equivalence{0x7FFFFFFF, 0, 1}), stream.GetNext());
  EXPECT_EQ(std::nullopt, stream.GetNext());
}

}  // namespace
}  // namespace zucchini
