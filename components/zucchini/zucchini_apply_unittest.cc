/*
 * Applies patches to known images and compares the result, the status and the log lines with what
 * is expected. Patches come from test::WritePatch, which works from a pair of images, or are
 * spelled out record by record with NoOpElement and PatchOf. They then run either through
 * ApplyInMemory on plain vectors, or through the Apply helper of ZucchiniApplyFilesTest on files
 * in a temporary directory, which adds mapping and the fate of the output file. Failure tests
 * start a log capture before applying, because one status can stand for several causes that only
 * the message tells apart.
 */
#include "components/zucchini/zucchini_apply.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/test/scoped_log_capture.h"
#include "components/zucchini/crc32.h"
#include "components/zucchini/patch_reader.h"
#include "components/zucchini/test/fixtures.h"
#include "components/zucchini/test/patch_writer.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zucchini {
namespace {

using test::ElementRecords;
using test::ReadFixture;
using test::View;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Pair;

// Takes only an ERROR entry equal to the whole text; part of a line or another severity does not
// count.
bool Logged(const base::test::ScopedLogCapture& log, const std::string& text) {
  for (const auto& [severity, line] : log.lines) {
    if (severity == logging::LOGGING_ERROR && line == text)
      return true;
  }
  return false;
}

// Returns the buffer even when ApplyBuffer fails, so callers must look at `status` before they
// rely on the bytes. A patch the reader refuses gives an empty vector.
std::vector<uint8_t> ApplyInMemory(const std::vector<uint8_t>& old_image,
                                   const std::vector<uint8_t>& patch,
                                   ApplyStatus* status) {
  std::optional<PatchReader> reader = PatchReader::Create(View(patch));
  if (!reader) {
    *status = kApplyPatchUnreadable;
    return {};
  }
  // Sizing the buffer from the header meets ApplyBuffer's rule of exactly new_size bytes, so its
  // size check cannot fail on this path.
  std::vector<uint8_t> out(reader->header().new_size);
  *status = ApplyBuffer(View(old_image), *reader, test::MutableView(out));
  return out;
}

// `exe_type` is both the type asked of the matcher and the type the first element must come back
// with.
struct RoundTripCase {
  const char* old_name;
  const char* new_name;
  ExecutableType exe_type;
};

class ZucchiniRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

// Patches made from two builds of a program turn the old build into the new
// one byte for byte, with every record type in use and references
// corrected through the PE disassembler.
TEST_P(ZucchiniRoundTripTest, RebuildsNewImage) {
  const RoundTripCase& c = GetParam();
  std::vector<uint8_t> old_image = ReadFixture(c.old_name);
  std::vector<uint8_t> new_image = ReadFixture(c.new_name);
  ASSERT_FALSE(old_image.empty());
  ASSERT_FALSE(new_image.empty());
  // Identical images would round-trip without needing any correction, so the pair has to differ.
  ASSERT_NE(old_image, new_image);

  std::vector<test::ElementSpec> elements =
      test::MatchWholeFiles(View(old_image), View(new_image), c.exe_type);
  ASSERT_FALSE(elements.empty());
  // The matcher can fall back to kExeNoOp, which would still round-trip but leave the disassembler
  // out of the test.
  EXPECT_EQ(c.exe_type, elements[0].exe_type);

  test::PatchStats stats;
  std::vector<uint8_t> patch =
      test::WritePatch(View(old_image), View(new_image), elements, &stats);
  // If one of these counts were zero, the test could pass without running the code for that kind
  // of record.
  EXPECT_GT(stats.equivalences, 0u);
  EXPECT_GT(stats.extra_data_bytes, 0u);
  EXPECT_GT(stats.raw_deltas, 0u);
  EXPECT_GT(stats.reference_deltas, 0u);
  EXPECT_GT(stats.extra_targets, 0u);

  ApplyStatus status;
  std::vector<uint8_t> out = ApplyInMemory(old_image, patch, &status);
  EXPECT_EQ(kApplyOk, status);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing the bytes of two images.
  EXPECT_TRUE(out == new_image);
}

// The small pairs run in both directions, so each build serves as old and as new; the large pair
// runs forward only.
INSTANTIATE_TEST_SUITE_P(
    PeFixtures,
    ZucchiniRoundTripTest,
    ::testing::Values(RoundTripCase{"x64_v1.exe", "x64_v2.exe", kExeWin32X64},
                      RoundTripCase{"x64_v2.exe", "x64_v1.exe", kExeWin32X64},
                      RoundTripCase{"x86_v1.exe", "x86_v2.exe", kExeWin32X86},
                      RoundTripCase{"x86_v2.exe", "x86_v1.exe", kExeWin32X86},
                      RoundTripCase{"large_x64_v1.exe", "large_x64_v2.exe",
                                    kExeWin32X64}));

// A pair of different architectures falls back to one raw-data element.
TEST(ZucchiniApplyTest, RoundTripAcrossArchitecturesAsRawData) {
  std::vector<uint8_t> old_image = ReadFixture("x86_v1.exe");
  std::vector<uint8_t> new_image = ReadFixture("x64_v2.exe");
  // Asks for x64, the new image's type, although the old image is x86; the checks below expect the
  // matcher to turn that down.
  std::vector<test::ElementSpec> elements =
      test::MatchWholeFiles(View(old_image), View(new_image), kExeWin32X64);
  ASSERT_EQ(1u, elements.size());
  EXPECT_EQ(kExeNoOp, elements[0].exe_type);
  std::vector<uint8_t> patch =
      test::WritePatch(View(old_image), View(new_image), elements);
  ApplyStatus status;
  EXPECT_TRUE(ApplyInMemory(old_image, patch, &status) == new_image);
  EXPECT_EQ(kApplyOk, status);
}

// A new image buffer of another size than the header's is refused with the
// new-image status, before any element touches it; it once crashed the
// patch worker.
TEST(ZucchiniApplyTest, NewImageOfAnotherSizeIsAMismatch) {
  std::vector<uint8_t> old_image = {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  std::vector<uint8_t> new_image = {5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 1, 2};
  std::vector<uint8_t> patch =
      test::WritePatch(View(old_image), View(new_image), kExeNoOp);
  std::optional<PatchReader> reader = PatchReader::Create(View(patch));
  ASSERT_TRUE(reader);
  // new_image has 12 bytes, so the sizes tried are 0, 11, 13 and 48.
  for (size_t size : {size_t{0}, new_image.size() - 1, new_image.size() + 1,
                      new_image.size() * 4}) {
    SCOPED_TRACE(size);
    // 0xAA occurs nowhere in new_image, so a byte copied from it would show up in the check below.
    // With size 0 that check holds trivially, and only the status and the log line count.
    std::vector<uint8_t> out(size, 0xAA);
    base::test::ScopedLogCapture log;
    EXPECT_EQ(kApplyNewImageMismatch,
              ApplyBuffer(View(old_image), *reader, test::MutableView(out)));
    EXPECT_TRUE(Logged(log, "Invalid new_image."));
    EXPECT_TRUE(std::all_of(out.begin(), out.end(),
                            [](uint8_t byte) { return byte == 0xAA; }));
  }
}

// An image with bytes appended after its last section (as a signature
// would be) is patched as a PE element followed by a raw-data element.
TEST(ZucchiniApplyTest, RoundTripWithAppendedData) {
  std::vector<uint8_t> old_image = ReadFixture("x64_v1.exe");
  std::vector<uint8_t> new_image = ReadFixture("x64_v2.exe");
  ASSERT_FALSE(new_image.empty());
  // The cast keeps the low 8 bits, so the pattern repeats every 256 bytes.
  for (int i = 0; i < 3000; ++i)
    new_image.push_back(static_cast<uint8_t>(i * 7));
  std::vector<test::ElementSpec> elements =
      test::MatchWholeFiles(View(old_image), View(new_image), kExeWin32X64);
  ASSERT_EQ(2u, elements.size());
  EXPECT_EQ(kExeWin32X64, elements[0].exe_type);
  EXPECT_EQ(kExeNoOp, elements[1].exe_type);
  // The raw element has to start where the fixture's own bytes end, which is the length before the
  // 3000 were added.
  EXPECT_EQ(new_image.size() - 3000, elements[1].new_offset);
  std::vector<uint8_t> patch =
      test::WritePatch(View(old_image), View(new_image), elements);
  ApplyStatus status;
  EXPECT_TRUE(ApplyInMemory(old_image, patch, &status) == new_image);
  EXPECT_EQ(kApplyOk, status);
}

// gtest builds a new fixture for each test, so every test has its own directory and names such as
// new.bin can recur without clashing.
class ZucchiniApplyFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp_dir_.CreateUniqueTempDir()); }

  // Uses EXPECT_TRUE since gtest's ASSERT macros need a function returning void; after a failed
  // write the test therefore goes on.
  base::FilePath Write(const char* name, const std::vector<uint8_t>& bytes) {
    base::FilePath path = temp_dir_.GetPath().AppendUTF8(name);
    EXPECT_TRUE(base::WriteFile(path, bytes));
    return path;
  }
  base::FilePath Path(const char* name) {
    return temp_dir_.GetPath().AppendUTF8(name);
  }
  static base::File OpenInput(const base::FilePath& path) {
    return base::File(path, base::File::kOpenExisting | base::File::kRead);
  }
  // kOpenAlways keeps the contents of an existing file, which LongerExistingOutputIsCutToNewSize
  // depends on. kCanDeleteOnClose is what lets the applier mark the file for deletion;
  // OutputErrors shows the failure without it.
  static base::File OpenOutput(const base::FilePath& path) {
    return base::File(
        path, base::File::kOpenAlways | base::File::kRead | base::File::kWrite |
                  base::File::kCanDeleteOnClose | base::File::kShareDelete);
  }
  // OpenOutput creates the output before the applier checks anything, so a file that is missing
  // afterwards was removed by the applier. The applier also closes all three files, so tests may
  // read the output as soon as this returns.
  ApplyStatus Apply(const base::FilePath& old_path,
                    const base::FilePath& patch_path,
                    const base::FilePath& new_path,
                    bool keep_output = false) {
    return ApplyZucchiniPatchFiles(OpenInput(old_path), OpenInput(patch_path),
                                   OpenOutput(new_path), keep_output);
  }

  base::TempDirScope temp_dir_;
};

TEST_F(ZucchiniApplyFilesTest, AppliesPatchFile) {
  std::vector<uint8_t> old_image = ReadFixture("x86_v1.exe");
  std::vector<uint8_t> new_image = ReadFixture("x86_v2.exe");
  std::vector<uint8_t> patch =
      test::WritePatch(View(old_image), View(new_image), kExeWin32X86);
  base::FilePath out = Path("new.exe");
  EXPECT_EQ(kApplyOk,
            Apply(Write("old.exe", old_image), Write("patch.zuc", patch), out));
  EXPECT_TRUE(test::ReadBytes(out) == new_image);
}

// The output holds exactly the new image even when the file was longer;
// it used to keep its old tail behind a successful status.
TEST_F(ZucchiniApplyFilesTest, LongerExistingOutputIsCutToNewSize) {
  std::vector<uint8_t> old_image = ReadFixture("x64_v1.exe");
  std::vector<uint8_t> new_image = ReadFixture("x64_v2.exe");
  std::vector<uint8_t> patch =
      test::WritePatch(View(old_image), View(new_image), kExeWin32X64);
  std::vector<uint8_t> stale(new_image.size() + 100000, 0xAB);
  base::FilePath out = Write("new.exe", stale);
  EXPECT_EQ(kApplyOk,
            Apply(Write("old.exe", old_image), Write("patch.zuc", patch), out));
  // Vector equality covers the length too, so a single stale byte past the new size fails here.
  EXPECT_TRUE(test::ReadBytes(out) == new_image);
}

TEST_F(ZucchiniApplyFilesTest, WrongOldFileLeavesNothingBehind) {
  std::vector<uint8_t> old_image = ReadFixture("x64_v1.exe");
  std::vector<uint8_t> new_image = ReadFixture("x64_v2.exe");
  std::vector<uint8_t> patch =
      test::WritePatch(View(old_image), View(new_image), kExeWin32X64);
  base::FilePath out = Path("new.exe");
  base::test::ScopedLogCapture log;
  // An x86 image stands in for the x64 one the patch was made from. The old image is checked in
  // ApplyBuffer, when the output is already set up, so this failure has to clean the output away.
  EXPECT_EQ(kApplyOldImageMismatch,
            Apply(Write("old.exe", ReadFixture("x86_v1.exe")),
                  Write("patch.zuc", patch), out));
  EXPECT_TRUE(Logged(log, "Invalid old_image."));
  EXPECT_TRUE(Logged(log, "Fatal error encountered while applying patch."));
  EXPECT_FALSE(base::PathExists(out));
}

TEST_F(ZucchiniApplyFilesTest, OldFileOneByteLonger) {
  std::vector<uint8_t> old_image = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::vector<uint8_t> new_image = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12};
  std::vector<uint8_t> patch =
      test::WritePatch(View(old_image), View(new_image), kExeNoOp);
  // The patch was made for 10 bytes and the file now has 11. The first ten still match, so a check
  // of that prefix alone would accept it.
  old_image.push_back(0);
  base::FilePath out = Path("new.bin");
  base::test::ScopedLogCapture log;
  EXPECT_EQ(kApplyOldImageMismatch,
            Apply(Write("old.bin", old_image), Write("patch.zuc", patch), out));
  EXPECT_TRUE(Logged(log, "Invalid old_image."));
  EXPECT_FALSE(base::PathExists(out));
}

TEST_F(ZucchiniApplyFilesTest, EmptyInputsCannotBeMapped) {
  std::vector<uint8_t> old_image(64, 1);
  std::vector<uint8_t> patch =
      test::WritePatch(View(old_image), View(old_image), kExeNoOp);
  {
    // ApplyZucchiniPatchFiles is given no file names, so its log lines carry the labels old_name,
    // patch_name and new_name.
    base::test::ScopedLogCapture log;
    EXPECT_EQ(kApplyInputFileError,
              Apply(Write("old.bin", old_image), Write("empty.zuc", {}),
                    Path("a.bin")));
    EXPECT_TRUE(
        Logged(log, "Error with file patch_name: Can't map file to memory."));
  }
  {
    base::test::ScopedLogCapture log;
    EXPECT_EQ(kApplyInputFileError,
              Apply(Write("empty.bin", {}), Write("patch.zuc", patch),
                    Path("b.bin")));
    EXPECT_TRUE(
        Logged(log, "Error with file old_name: Can't map file to memory."));
  }
  {
    base::test::ScopedLogCapture log;
    // A default-constructed base::File is not open, so it is refused before mapping is tried: the
    // same status, but another message.
    EXPECT_EQ(
        kApplyInputFileError,
        ApplyZucchiniPatchFiles(base::File(), OpenInput(Write("p", patch)),
                                OpenOutput(Path("c.bin")), false));
    EXPECT_TRUE(Logged(log, "Error with file old_name: Invalid file."));
  }
  // Failures before the output is mapped leave the caller's file untouched.
  EXPECT_TRUE(test::ReadBytes(Path("a.bin")).empty());
  EXPECT_TRUE(test::ReadBytes(Path("b.bin")).empty());
}

TEST_F(ZucchiniApplyFilesTest, OutputErrors) {
  std::vector<uint8_t> old_image(64, 1);
  // A patch with new_size 0 cannot be mapped into an empty output.
  ZucchiniPatchHeader header{kPatchMagic, 2, 0, 64, Crc32(View(old_image)),
                             0,           0};
  // The old size and checksum are right, so the empty new image is the only obstacle. No elements
  // are needed to cover zero bytes.
  std::vector<uint8_t> empty_new = test::SerializePatch(header, {});
  {
    base::test::ScopedLogCapture log;
    base::FilePath out = Path("new0.bin");
    EXPECT_EQ(kApplyOutputFileError, Apply(Write("old.bin", old_image),
                                           Write("p0.zuc", empty_new), out));
    EXPECT_TRUE(
        Logged(log, "Error with file new_name: Can't map file to memory."));
    // Unlike a failure on an input, a failure to map the output does remove the file OpenOutput
    // created.
    EXPECT_FALSE(base::PathExists(out));
  }
  // An output opened without the right to delete cannot be marked.
  std::vector<uint8_t> patch =
      test::WritePatch(View(old_image), View(old_image), kExeNoOp);
  base::FilePath out = Path("new1.bin");
  base::test::ScopedLogCapture log;
  // The flags below leave out kCanDeleteOnClose. With keep_output false the applier depends on
  // that mark, so it gives up instead of risking a partial file left behind.
  EXPECT_EQ(kApplyOutputFileError,
            ApplyZucchiniPatchFiles(
                OpenInput(Write("old.bin", old_image)),
                OpenInput(Write("p1.zuc", patch)),
                base::File(out, base::File::kCreateAlways | base::File::kRead |
                                    base::File::kWrite),
                false));
  EXPECT_TRUE(Logged(
      log,
      "Error with file new_name: Failed to mark file for delete-on-close."));
  // Without the mark the file outlives the call, so the test removes it.
  base::DeleteFile(out);
}

TEST_F(ZucchiniApplyFilesTest, UnreadablePatch) {
  std::vector<uint8_t> old_image(64, 1);
  base::test::ScopedLogCapture log;
  base::FilePath out = Path("new.bin");
  // Thirty bytes reach past the last header field, the checksum at byte 20, so it is the magic
  // that is refused and not a short header.
  EXPECT_EQ(kApplyPatchUnreadable,
            Apply(Write("old.bin", old_image),
                  Write("p.zuc", std::vector<uint8_t>(30, 0x5A)), out));
  EXPECT_TRUE(Logged(log, "Patch contains invalid magic."));
  EXPECT_TRUE(Logged(log, "Error reading patch header."));
  EXPECT_TRUE(test::ReadBytes(out).empty());
}

TEST_F(ZucchiniApplyFilesTest, WrongNewCrc) {
  std::vector<uint8_t> old_image = {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  std::vector<uint8_t> new_image = {5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 1, 2};
  std::vector<uint8_t> patch =
      test::WritePatch(View(old_image), View(new_image), kExeNoOp);
  // Flipping one bit makes the checksum wrong whatever its value was. The records stay intact, so
  // the image is built in full and fails only at the final check.
  patch[20] ^= 1;  // new_crc
  base::FilePath out = Path("new.bin");
  {
    base::test::ScopedLogCapture log;
    EXPECT_EQ(kApplyNewImageMismatch,
              Apply(Write("old.bin", old_image), Write("p.zuc", patch), out));
    EXPECT_TRUE(Logged(log, "Invalid new_image."));
    EXPECT_FALSE(base::PathExists(out));
  }
  // keep_output keeps whatever was built.
  EXPECT_EQ(kApplyNewImageMismatch, Apply(Path("old.bin"), Path("p.zuc"), out,
                                          /*keep_output=*/true));
  // The bytes are right although the status is a mismatch, because the checksum is compared after
  // the image is built.
  EXPECT_TRUE(test::ReadBytes(out) == new_image);
}

// An element over one old and one new range, both from offset 0, with empty record buffers. With
// no equivalences the whole new range has to come from extra_data, which is why several cases
// below assign 16 bytes.
ElementRecords NoOpElement(uint32_t old_length, uint32_t new_length) {
  ElementRecords e;
  e.header = {0, old_length, 0, new_length, kExeNoOp, 1};
  return e;
}

// Sizes and checksums are taken from the images, so the header agrees with them and a failure must
// come from the elements. The elements are written as given; the caller has to make them fit the
// images, or break them on purpose.
std::vector<uint8_t> PatchOf(const std::vector<uint8_t>& old_image,
                             const std::vector<uint8_t>& new_image,
                             const std::vector<ElementRecords>& elements) {
  ZucchiniPatchHeader header{kPatchMagic,
                             2,
                             0,
                             static_cast<uint32_t>(old_image.size()),
                             Crc32(View(old_image)),
                             static_cast<uint32_t>(new_image.size()),
                             Crc32(View(new_image))};
  return test::SerializePatch(header, elements);
}

TEST_F(ZucchiniApplyFilesTest, FailingElementWithKeepOutput) {
  std::vector<uint8_t> old_image(16, 3);
  std::vector<uint8_t> new_image(16, 3);
  ElementRecords e = NoOpElement(16, 16);
  // One equivalence copying everything, and one old skip more than the
  // other two buffers hold.
  test::AppendVarInt(0, &e.src_skip);
  // The first skip pairs with the one dst_skip and length, copying old [0, 16) to new [0, 16).
  // This second one has no partners and is left over.
  test::AppendVarInt(0, &e.src_skip);
  test::AppendVarUInt(0, &e.dst_skip);
  test::AppendVarUInt(16, &e.length);
  std::vector<uint8_t> patch = PatchOf(old_image, new_image, {e});
  base::FilePath out = Path("new.bin");
  base::test::ScopedLogCapture log;
  EXPECT_EQ(kApplyElementFailed,
            Apply(Write("old.bin", old_image), Write("p.zuc", patch), out,
                  /*keep_output=*/true));
  EXPECT_TRUE(Logged(log, "Found trailing equivalence and extra_data"));
  EXPECT_TRUE(Logged(log, "Fatal error encountered while applying patch."));
  EXPECT_TRUE(base::PathExists(out));
  // The output already has its full new_size when an element fails, so keep_output leaves 16
  // bytes.
  EXPECT_EQ(16u, test::ReadBytes(out).size());
}

// `message` must be the complete log line, since Logged compares for equality.
struct ElementFailureCase {
  const char* message;
  ElementRecords element;
};

// Raw delta positions count copied bytes only. The equivalence copies 8, so positions 0 to 7 exist
// and a skip of 8 lands just past the end. The applier meets this while it reads the equivalences,
// hence that message in the table.
ElementRecords RawDeltaBeyondCopySpace() {
  ElementRecords e = NoOpElement(16, 16);
  test::AppendVarInt(0, &e.src_skip);
  test::AppendVarUInt(0, &e.dst_skip);
  test::AppendVarUInt(8, &e.length);
  e.extra_data.assign(8, 3);
  test::AppendVarUInt(8, &e.raw_delta_skip);  // copy space is 8 bytes
  e.raw_delta_diff.push_back(1);
  return e;
}

// The reader lets this type through, so the failure comes only when the element is applied. The 16
// extra bytes fill the new range, so no equivalence is missing.
ElementRecords DexElement() {
  ElementRecords e = NoOpElement(16, 16);
  e.header.exe_type = kExeDex;
  e.header.version = 65535;
  e.extra_data.assign(16, 3);
  return e;
}

// A raw-data element has no references to correct, so nothing consumes this stream. Even a delta
// of 0, which would change nothing, counts as left over.
ElementRecords NoOpWithReferenceDelta() {
  ElementRecords e = NoOpElement(16, 16);
  e.extra_data.assign(16, 3);
  test::AppendVarInt(0, &e.reference_delta);
  return e;
}

ElementRecords TrailingRawDelta() {
  ElementRecords e = NoOpElement(16, 16);
  e.extra_data.assign(16, 3);
  // A diff byte without a skip: the stream ends and the byte is left.
  e.raw_delta_diff.push_back(1);
  // The extra data alone already gives sixteen 3s, the expected new image, so comparing bytes
  // would not reveal the leftover.
  return e;
}

// Each element-level failure gives status 10 with its own message first.
TEST(ZucchiniApplyElementTest, FailuresAreReported) {
  const ElementFailureCase cases[] = {
      {"Error reading equivalences", RawDeltaBeyondCopySpace()},
      {"Failed to create Disassembler", DexElement()},
      {"Found trailing ref_delta_source", NoOpWithReferenceDelta()},
      {"Found trailing raw_delta", TrailingRawDelta()},
  };
  // These equal the 3s in the cases' extra data, so a checksum mismatch cannot hide the element's
  // own failure.
  std::vector<uint8_t> old_image(16, 3);
  std::vector<uint8_t> new_image(16, 3);
  for (const ElementFailureCase& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<uint8_t> patch = PatchOf(old_image, new_image, {c.element});
    base::test::ScopedLogCapture log;
    ApplyStatus status;
    // The returned bytes are ignored, as a failed apply promises nothing about them.
    ApplyInMemory(old_image, patch, &status);
    EXPECT_EQ(kApplyElementFailed, status);
    EXPECT_TRUE(Logged(log, c.message));
  }
}

// A raw delta on the last byte of the last equivalence is applied; extra
// data is never touched by raw deltas.
TEST(ZucchiniApplyElementTest, RawDeltaOnLastCopiedByte) {
  std::vector<uint8_t> old_image = {10, 11, 12, 13, 14, 15, 16, 17};
  ElementRecords e = NoOpElement(8, 10);
  // The source skip is signed, so copies may move backwards in the old image; the destination skip
  // is unsigned, so the new image is filled in order.
  test::AppendVarInt(2, &e.src_skip);
  test::AppendVarUInt(1, &e.dst_skip);
  test::AppendVarUInt(4, &e.length);  // old [2, 6) to new [1, 5)
  // Ten new bytes less the four copied leaves six: the first fills new[0], before the equivalence,
  // and the other five fill new [5, 10).
  e.extra_data = {1, 2, 3, 4, 5, 6};
  // Skipping three copied bytes reaches the fourth, new[4], which was copied from old[5] = 15.
  // Adding 0xFF wraps modulo 256 and gives 14.
  test::AppendVarUInt(3, &e.raw_delta_skip);
  e.raw_delta_diff.push_back(0xFF);  // 15 - 1
  std::vector<uint8_t> expected = {1, 12, 13, 14, 14, 2, 3, 4, 5, 6};
  std::vector<uint8_t> patch = PatchOf(old_image, expected, {e});
  ApplyStatus status;
  EXPECT_TRUE(ApplyInMemory(old_image, patch, &status) == expected);
  EXPECT_EQ(kApplyOk, status);
}

}  // namespace
}  // namespace zucchini
