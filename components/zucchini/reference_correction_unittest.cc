/*
 * Tests reference correction from its parts up to whole executables. Pruning, projection and key
 * lookup are checked with small hand-made numbers. The fixture builds patch records from two x86
 * images; its tests damage one buffer of the first element, apply the serialised patch and look
 * for one error message. The last two tests call CorrectReferences directly on elements made only
 * of extra data.
 */
#include "components/zucchini/reference_correction.h"

#include <string>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "components/zucchini/test/fixtures.h"
#include "components/zucchini/test/patch_writer.h"
#include "components/zucchini/zucchini_apply.h"
#include "gtest/gtest.h"

namespace zucchini {
namespace {

using Eqs = std::vector<Equivalence>;
using test::ElementRecords;
using test::View;

// A projector over `eqs`; the encoded buffers live in `storage`.
OffsetProjector Projector(const Eqs& eqs,
                          offset_t old_length,
                          offset_t new_length,
                          ElementRecords* storage) {
  *storage = test::EncodeEquivalences(eqs);
  // The constructor drains the stream into its own list, so `storage` may be reused for another
  // projector afterwards.
  return OffsetProjector(
      EquivalenceStream(View(storage->src_skip), View(storage->dst_skip),
                        View(storage->length)),
      old_length, new_length);
}

TEST(OffsetProjectorTest, PrunesOverlaps) {
  const struct {
    const char* name;
    Eqs in;
    Eqs out;
  } cases[] = {
      {"same start: the shorter goes",
       {{10, 0, 5}, {10, 20, 8}},
       {{10, 20, 8}}},
      {"starts inside and reaches past: trimmed to start at the end",
       {{10, 0, 10}, {15, 30, 4}, {18, 50, 6}},
       {{10, 0, 10}, {20, 52, 4}}},
      {"a strictly longer later one cuts the first short",
       {{10, 0, 6}, {12, 40, 20}},
       {{10, 0, 2}, {12, 40, 20}}},
      {"zero lengths are dropped", {{3, 0, 0}, {4, 1, 2}}, {{4, 1, 2}}},
      {"disjoint ones are kept in old order",
       {{50, 0, 5}, {0, 10, 5}},
       {{0, 10, 5}, {50, 0, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Eqs eqs = c.in;
    // In the trimming case {15, 30, 4} ends at 19, inside [10, 20), and vanishes, while {18, 50,
    // 6} loses its first 2 bytes. In the next case length 20 beats 6, so the first entry keeps
    // only [10, 12).
    PruneEquivalencesByOldOffset(&eqs);
    EXPECT_EQ(c.out, eqs);
  }
}

TEST(OffsetProjectorTest, ProjectNearest) {
  ElementRecords storage;
  // Old [10, 20) -> new [100, 110), old [30, 40) -> new [200, 210).
  OffsetProjector projector =
      Projector({{10, 100, 10}, {30, 200, 10}}, 50, 300, &storage);
  EXPECT_EQ(105u, projector.ProjectNearest(15));
  EXPECT_EQ(98u, projector.ProjectNearest(8));    // before the first
  // Offset 20 is outside both ranges, but 0 away from the first and 10 from the second.
  EXPECT_EQ(110u, projector.ProjectNearest(20));  // at the first's end
  // Exactly halfway in the gap (20..30 -> 25): the second one is used.
  EXPECT_EQ(195u, projector.ProjectNearest(25));
  EXPECT_EQ(214u, projector.ProjectNearest(44));  // after the last
  // Past the old element: the same distance past the new element.
  EXPECT_EQ(310u, projector.ProjectNearest(60));
  // This is the smallest distance that meets the cap: added to 300 it would give 0x7FFFFFFF.
  EXPECT_EQ(0x7FFFFFFEu, projector.ProjectNearest(50u + 0x7FFFFFFFu - 300u));
  // Clamped into the new element.
  OffsetProjector clamped = Projector({{10, 0, 10}}, 50, 300, &storage);
  // The projection is 0 + (2 - 10) = -8, which is raised to 0.
  EXPECT_EQ(0u, clamped.ProjectNearest(2));
}

TEST(OffsetProjectorTest, ProjectAllDropsOffsetsOutsideEquivalences) {
  ElementRecords storage;
  OffsetProjector projector =
      Projector({{10, 100, 10}, {30, 150, 10}}, 50, 300, &storage);
  // 0 lies before the first range, 20 is that range's exclusive end, and 45 is past the second
  // one's end at 40. The other three keep their distance from the range start.
  std::vector<offset_t> offsets = {0, 10, 19, 20, 35, 45};
  projector.ProjectAll(&offsets);
  EXPECT_EQ((std::vector<offset_t>{100, 109, 155}), offsets);
}

TEST(TargetPoolTest, NearestKeyTiesGoLow) {
  std::vector<uint8_t> buffer;
  // Each delta after the first counts from the previous target plus 1: 10 + 1 + 9 = 20 and 20 + 1
  // + 29 = 50.
  for (uint32_t delta : {10u, 9u, 29u})  // targets 10, 20, 50
    test::AppendVarUInt(delta, &buffer);
  ExtraTargetStream stream(View(buffer));
  TargetPool pool;
  pool.InsertTargets(&stream);
  ASSERT_EQ(3u, pool.size());
  EXPECT_EQ(0u, pool.NearestKey(0));
  EXPECT_EQ(0u, pool.NearestKey(15));  // halfway: the lower one
  EXPECT_EQ(1u, pool.NearestKey(16));
  // 36 is 16 above 20 but 14 below 50, so the upper target wins.
  EXPECT_EQ(2u, pool.NearestKey(36));
  EXPECT_EQ(2u, pool.NearestKey(1000));
  EXPECT_EQ(50u, pool.TargetAt(2));
  EXPECT_EQ(0u, TargetPool().NearestKey(7));
}

// Damaged reference data in a real PE patch fails the element with its
// own message.
class CorrectReferencesTest : public ::testing::Test {
 protected:
  // Records are built anew for each test, so damage does not carry over. The tests edit
  // records_[0] and count on it being the x86 element.
  void SetUp() override {
    old_ = test::ReadFixture("x86_v1.exe");
    new_ = test::ReadFixture("x86_v2.exe");
    ASSERT_FALSE(old_.empty());
    header_ = test::MakePatchRecords(
        View(old_), View(new_),
        test::MatchWholeFiles(View(old_), View(new_), kExeWin32X86), &records_);
    ASSERT_EQ(kExeWin32X86, records_[0].header.exe_type);
  }

  // The status of applying the records, and whether `message` was logged.
  bool FailsWith(const std::string& message) {
    std::vector<uint8_t> patch = test::SerializePatch(header_, records_);
    std::optional<PatchReader> reader = PatchReader::Create(View(patch));
    // Create has to accept the damaged patch, so that the failure comes from applying it.
    // Reference deltas and the contents of extra target lists are not judged until then.
    EXPECT_TRUE(reader);
    if (!reader)
      return false;
    std::vector<uint8_t> out(new_.size());
    base::test::ScopedLogCapture log;
    ApplyStatus status =
        ApplyBuffer(View(old_), *reader, test::MutableView(out));
    EXPECT_EQ(kApplyElementFailed, status);
    for (const auto& line : log.lines) {
      if (line.second == message)
        return true;
    }
    return false;
  }

  // Gives whole deltas as numbers, so a test can drop or change one without cutting through its
  // encoded bytes; SetDeltas writes them back.
  std::vector<int32_t> Deltas() const {
    ReferenceDeltaStream stream(View(records_[0].reference_delta));
    std::vector<int32_t> deltas;
    while (std::optional<int32_t> d = stream.GetNext())
      deltas.push_back(*d);
    return deltas;
  }
  void SetDeltas(const std::vector<int32_t>& deltas) {
    records_[0].reference_delta.clear();
    for (int32_t d : deltas)
      test::AppendVarInt(d, &records_[0].reference_delta);
  }

  std::vector<uint8_t> old_, new_;
  ZucchiniPatchHeader header_;
  std::vector<ElementRecords> records_;
};

TEST_F(CorrectReferencesTest, TrailingDelta) {
  std::vector<int32_t> deltas = Deltas();
  ASSERT_FALSE(deltas.empty());
  // The added delta is well formed. Every reference is corrected as before, and only the final
  // Done() check notices it.
  deltas.push_back(0);
  SetDeltas(deltas);
  EXPECT_TRUE(FailsWith("Found trailing ref_delta_source"));
}

TEST_F(CorrectReferencesTest, MissingDelta) {
  std::vector<int32_t> deltas = Deltas();
  // Only the last reference finds no delta, after the others have been rewritten.
  deltas.pop_back();
  SetDeltas(deltas);
  EXPECT_TRUE(FailsWith("Error reading reference_delta"));
}

TEST_F(CorrectReferencesTest, DeltaOutsideThePool) {
  std::vector<int32_t> deltas = Deltas();
  // Added to any predicted key, this goes past the pool's size, so the very first reference fails.
  deltas[0] = 0x7FFFFFFF;
  SetDeltas(deltas);
  EXPECT_TRUE(FailsWith("Invalid reference_delta"));
}

TEST_F(CorrectReferencesTest, TrailingExtraTargets) {
  ASSERT_FALSE(records_[0].extra_targets.empty());
  // The byte 0x80 announces another that never comes. InsertTargets stops quietly at it, and only
  // the Done() check afterwards shows that data is left.
  records_[0].extra_targets[0].second.push_back(0x80);  // cut VarUInt
  EXPECT_TRUE(FailsWith("Found trailing extra_targets"));
}

TEST(CorrectReferencesSizeTest, ElementLongerThanItsImage) {
  std::vector<uint8_t> old_image = test::ReadFixture("x64_v1.exe");
  ASSERT_FALSE(old_image.empty());
  // The disassembler's image ends before these 16 bytes, so its size falls short of the element's
  // length.
  old_image.resize(old_image.size() + 16, 0);  // past the last section
  ElementRecords e;
  e.header = {0,
              static_cast<uint32_t>(old_image.size()),
              0,
              static_cast<uint32_t>(old_image.size()),
              kExeWin32X64,
              1};
  // Without equivalences the extra data has to fill the whole new length, or Create would reject
  // the patch.
  e.extra_data = old_image;
  ZucchiniPatchHeader header{kPatchMagic,
                             2,
                             0,
                             static_cast<uint32_t>(old_image.size()),
                             0,  // filled below
                             static_cast<uint32_t>(old_image.size()),
                             0};
  std::vector<uint8_t> patch = test::SerializePatch(header, {e});
  std::optional<PatchReader> reader = PatchReader::Create(View(patch));
  ASSERT_TRUE(reader);
  std::vector<uint8_t> out = old_image;
  base::test::ScopedLogCapture log;
  EXPECT_FALSE(CorrectReferences(kExeWin32X64, View(old_image),
                                 reader->elements()[0],
                                 test::MutableView(out)));
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ("Disassembler and element size mismatch", log.lines.back().second);
}

// Without equivalences no reference is read, so no delta is taken and the
// element's bytes stay as the extra data made them.
TEST(CorrectReferencesSizeTest, NoEquivalencesTakeNoDelta) {
  std::vector<uint8_t> image = test::ReadFixture("x86_v1.exe");
  ASSERT_FALSE(image.empty());
  std::vector<test::ElementSpec> specs =
      test::MatchWholeFiles(View(image), View(image), kExeWin32X86);
  ASSERT_EQ(kExeWin32X86, specs[0].exe_type);
  // Cut to the length of the matched element, so that the size check in CorrectReferences passes.
  image.resize(specs[0].new_length);
  ElementRecords e;
  e.header = {0,
              static_cast<uint32_t>(image.size()),
              0,
              static_cast<uint32_t>(image.size()),
              kExeWin32X86,
              1};
  e.extra_data = image;
  std::vector<uint8_t> patch = test::SerializePatch(
      {kPatchMagic, 2, 0, static_cast<uint32_t>(image.size()), 0,
       static_cast<uint32_t>(image.size()), 0},
      {e});
  std::optional<PatchReader> reader = PatchReader::Create(View(patch));
  ASSERT_TRUE(reader);
  std::vector<uint8_t> out = image;
  // The empty projector drops every collected target. ProjectNearest, which requires at least one
  // equivalence, is never called, and the empty delta stream is Done() from the start.
  EXPECT_TRUE(CorrectReferences(kExeWin32X86, View(image),
                                reader->elements()[0], test::MutableView(out)));
  EXPECT_TRUE(out == image);
}

}  // namespace
}  // namespace zucchini
