#include "base/metrics/persistent_histogram_file.h"

#include <string.h>

#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/memory_mapped_file.h"
#include "base/files/temp_dir_scope.h"
#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/metrics/statistics_recorder.h"
#include "base/rand_util.h"
#include "base/test/run_test_in_child.h"
#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr size_t kFileSize = 64 * 1024;

int64_t FileLength(const FilePath& path) {
  File file(path, File::kOpenExisting | File::kRead);
  return file.IsValid() ? file.GetLength() : -1;
}

std::string Contents(const FilePath& path) {
  std::string contents;
  ReadFileContents(path, &contents);
  return contents;
}

// Every histogram a segment holds, read without registering any, with
// what each recorded.
struct ReadBack {
  std::map<std::string, std::map<int32_t, int32_t>> samples;
  bool corrupt = false;
};

ReadBack ReadSegment(void* data, size_t size) {
  PersistentHistogramAllocator allocator(
      std::make_unique<PersistentMemoryAllocator>(
          data, size, 0, 0, "", PersistentMemoryAllocator::kReadWrite));
  PersistentMemoryAllocator::Iterator iter(allocator.memory_allocator());
  ReadBack result;
  // An invalid record ends one pass; the next goes on after it.
  for (int misses = 0; misses < 3;) {
    std::unique_ptr<HistogramBase> histogram =
        allocator.GetNextHistogram(&iter, 0);
    if (!histogram) {
      ++misses;
      continue;
    }
    auto& buckets = result.samples[std::string(histogram->histogram_name())];
    std::unique_ptr<HistogramSamples> snapshot = histogram->SnapshotAll();
    for (auto it = snapshot->Iterate(); !it->Done(); it->Next()) {
      int32_t min = 0;
      int64_t max = 0;
      int32_t count = 0;
      it->Get(&min, &max, &count);
      buckets[min] = count;
    }
    // Recording into what was read back never crashes.
    histogram->Add(1);
    histogram->Add(std::numeric_limits<int32_t>::max());
  }
  result.corrupt = allocator.memory_allocator()->IsCorrupt();
  return result;
}

ReadBack ReadFile(const FilePath& path) {
  std::string bytes = Contents(path);
  std::vector<uint64_t> memory((bytes.size() + 7) / 8);
  memcpy(memory.data(), bytes.data(), bytes.size());
  return ReadSegment(memory.data(), bytes.size() & ~size_t{7});
}

// What the child tests are given.
constexpr char kPathSwitch[] = "pma-path";
constexpr char kSizeSwitch[] = "pma-size";

FilePath SwitchPath() {
  CommandLine::Init(0, nullptr);
  return FilePath(CommandLine::Current()->GetSwitchValueWide(kPathSwitch));
}

// Runs the child test `name` of this file with `path` (and `size`, when
// not 0) on its command line.
int RunChild(const wchar_t* name, const FilePath& path, size_t size = 0) {
  std::wstring arguments = L"--pma-path=" + QuoteArgument(path.value());
  if (size)
    arguments += L" --pma-size=" + std::to_wstring(size);
  return test::RunTestInChild(
      std::wstring(L"PersistentHistogramFileChildTest.DISABLED_") + name,
      arguments);
}

// The child tests: each runs in a process of its own, as a global
// allocator stays for the process's life.

// Records a few histograms into a new global allocator over the file.
TEST(PersistentHistogramFileChildTest, DISABLED_Record) {
  ASSERT_TRUE(MapHistogramFile(SwitchPath(), kFileSize, 7, "Test", false));
  for (int i = 0; i < 5; ++i)
    UmaHistogramExactLinear("Test.File.Linear", 3, 10);
  UmaHistogramExactLinear("Test.File.Linear", 8, 10);
  UmaHistogramSparse("Test.File.Sparse", 42);
  UmaHistogramSparse("Test.File.Sparse", 42);
  UmaHistogramSparse("Test.File.Sparse", -9);
  UmaHistogramBoolean("Test.File.Boolean", true);
  // A second bucket: this histogram too keeps a counts block in the file.
  UmaHistogramBoolean("Test.File.Boolean", false);
  HistogramBase* linear = StatisticsRecorder::FindHistogram("Test.File.Linear");
  ASSERT_TRUE(linear);
  EXPECT_TRUE(linear->HasFlags(HistogramBase::kIsPersistent));
  test::ExitFromChildTest();
}

// Maps a file another process recorded into and finds its histograms. Two
// of them mount the counts they have in the file, and the result of each
// mount is itself recorded while the import goes on.
TEST(PersistentHistogramFileChildTest, DISABLED_Import) {
  ASSERT_TRUE(MapHistogramFile(SwitchPath(), kFileSize, 7, "Test", false));
  // Found through the import of the file's records.
  HistogramBase* linear = StatisticsRecorder::FindHistogram("Test.File.Linear");
  HistogramBase* sparse = StatisticsRecorder::FindHistogram("Test.File.Sparse");
  HistogramBase* boolean =
      StatisticsRecorder::FindHistogram("Test.File.Boolean");
  ASSERT_TRUE(linear);
  ASSERT_TRUE(sparse);
  ASSERT_TRUE(boolean);
  EXPECT_EQ(linear->SnapshotAll()->CountOf(3), 5);
  EXPECT_EQ(sparse->SnapshotAll()->CountOf(42), 2);
  EXPECT_EQ(boolean->SnapshotAll()->CountOf(0), 1);
  EXPECT_EQ(boolean->SnapshotAll()->CountOf(1), 1);
  // Both mounts were counted, none lost to the import they caused.
  HistogramBase* mounts = StatisticsRecorder::FindHistogram(
      "UMA.PersistentHistograms.MountExistingCountsStorageResult");
  ASSERT_TRUE(mounts);
  EXPECT_EQ(mounts->SnapshotAll()->CountOf(0), 2);
  // The factory hands out the imported histogram.
  EXPECT_EQ(GetLinearHistogram("Test.File.Linear", 1, 10, 11, 1), linear);
  test::ExitFromChildTest();
}

// Makes the active file in the directory the path names.
TEST(PersistentHistogramFileChildTest, DISABLED_ActiveFileInDir) {
  EXPECT_TRUE(CreateWithActiveFileInDir(SwitchPath(), kFileSize, 1, "Rot"));
  test::ExitFromChildTest();
}

// Mapping the file with the given size is refused.
TEST(PersistentHistogramFileChildTest, DISABLED_MapRefused) {
  const FilePath path = SwitchPath();
  const std::string size =
      CommandLine::Current()->GetSwitchValueASCII(kSizeSwitch);
  EXPECT_FALSE(MapHistogramFile(path, std::stoul(size), 0, "T", false));
  EXPECT_FALSE(GlobalHistogramAllocator::Get());
  test::ExitFromChildTest();
}

class PersistentHistogramFileTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.CreateUniqueTempDir()); }
  FilePath Path(const wchar_t* name) const {
    return dir_.GetPath().Append(name);
  }
  TempDirScope dir_;
};

TEST_F(PersistentHistogramFileTest, AChildRecordsAndTheParentReads) {
  const FilePath path = Path(L"child.pma");
  ASSERT_EQ(RunChild(L"Record", path), test::kChildTestPassed);
  EXPECT_EQ(FileLength(path), static_cast<int64_t>(kFileSize));
  const ReadBack read = ReadFile(path);
  EXPECT_FALSE(read.corrupt);
  ASSERT_TRUE(read.samples.count("Test.File.Linear"));
  EXPECT_EQ(read.samples.at("Test.File.Linear"),
            (std::map<int32_t, int32_t>{{3, 5}, {8, 1}}));
  EXPECT_EQ(read.samples.at("Test.File.Sparse"),
            (std::map<int32_t, int32_t>{{-9, 1}, {42, 2}}));
  EXPECT_EQ(read.samples.at("Test.File.Boolean"),
            (std::map<int32_t, int32_t>{{0, 1}, {1, 1}}));
}

TEST_F(PersistentHistogramFileTest, ASecondProcessImportsWhatTheFirstRecorded) {
  const FilePath path = Path(L"shared.pma");
  ASSERT_EQ(RunChild(L"Record", path), test::kChildTestPassed);
  EXPECT_EQ(RunChild(L"Import", path), test::kChildTestPassed);
}

TEST_F(PersistentHistogramFileTest, FileNamesOfADirectory) {
  const PersistentHistogramFileNames names =
      GetPersistentHistogramFileNames(dir_.GetPath(), "N");
  EXPECT_EQ(names.base, Path(L"N.pma"));
  EXPECT_EQ(names.active, Path(L"N-active.pma"));
  EXPECT_EQ(names.spare, Path(L"N-spare.pma"));
}

TEST_F(PersistentHistogramFileTest, RotationMakesTheLastActiveFileTheBase) {
  const PersistentHistogramFileNames names =
      GetPersistentHistogramFileNames(dir_.GetPath(), "Rot");
  // No file yet: a fresh active file of the given size.
  ASSERT_EQ(RunChild(L"ActiveFileInDir", dir_.GetPath()),
            test::kChildTestPassed);
  EXPECT_EQ(FileLength(names.active), static_cast<int64_t>(kFileSize));
  EXPECT_FALSE(PathExists(names.base));
  const std::string first_run = Contents(names.active);

  // The next run: the last active file becomes the base file.
  ASSERT_EQ(RunChild(L"ActiveFileInDir", dir_.GetPath()),
            test::kChildTestPassed);
  EXPECT_EQ(Contents(names.base), first_run);
  EXPECT_EQ(FileLength(names.active), static_cast<int64_t>(kFileSize));

  // A prepared spare becomes the active file.
  std::vector<uint8_t> spare(2 * kFileSize, 0);
  ASSERT_TRUE(WriteFile(names.spare, spare));
  ASSERT_EQ(RunChild(L"ActiveFileInDir", dir_.GetPath()),
            test::kChildTestPassed);
  EXPECT_FALSE(PathExists(names.spare));
  EXPECT_EQ(FileLength(names.active), static_cast<int64_t>(2 * kFileSize));
}

TEST_F(PersistentHistogramFileTest, AFileThatCannotHoldASegmentIsRefused) {
  // 100 bytes: not a multiple of 8. Mapped as it is, refused, and kept
  // (this open did not create it).
  const FilePath odd = Path(L"odd.pma");
  ASSERT_TRUE(WriteFile(odd, std::vector<uint8_t>(100, 0)));
  EXPECT_EQ(RunChild(L"MapRefused", odd, kFileSize), test::kChildTestPassed);
  EXPECT_TRUE(PathExists(odd));
  // A size too small for a segment: the file this open made is deleted.
  const FilePath tiny = Path(L"tiny.pma");
  EXPECT_EQ(RunChild(L"MapRefused", tiny, 32), test::kChildTestPassed);
  EXPECT_FALSE(PathExists(tiny));
}

// A file whose bucketed record was given a range set no histogram kind
// makes (last boundary 1000, the checksum recomputed, minimum and maximum
// kept; recording a large value into it would fail the bucket lookup): that
// record is refused, the others are read and recorded into.
TEST_F(PersistentHistogramFileTest, AForgedRangeSetIsRefusedOnReading) {
  const FilePath path = Path(L"forged.pma");
  ASSERT_EQ(RunChild(L"Record", path), test::kChildTestPassed);
  std::string bytes = Contents(path);
  ASSERT_EQ(bytes.size(), kFileSize);
  std::vector<uint64_t> memory(kFileSize / 8);
  memcpy(memory.data(), bytes.data(), kFileSize);
  {
    PersistentMemoryAllocator segment(memory.data(), kFileSize, 0, 0, "",
                                      PersistentMemoryAllocator::kReadWrite);
    PersistentMemoryAllocator::Iterator iter(&segment);
    bool forged = false;
    while (const PersistentMemoryAllocator::Reference ref = iter.NextOfType(
               PersistentHistogramAllocator::kTypeIdHistogram)) {
      auto* record = static_cast<uint8_t*>(segment.BlockPayload(
          ref, PersistentHistogramAllocator::kTypeIdHistogram, 88));
      ASSERT_TRUE(record);
      if (std::string(reinterpret_cast<char*>(record) + 80) !=
          "Test.File.Linear") {
        continue;
      }
      uint32_t bucket_count = 0;
      uint32_t ranges_ref = 0;
      memcpy(&bucket_count, record + 16, 4);
      memcpy(&ranges_ref, record + 20, 4);
      ASSERT_EQ(bucket_count, 11u);
      auto* ranges = static_cast<int32_t*>(segment.BlockPayload(
          ranges_ref, PersistentHistogramAllocator::kTypeIdRangesArray,
          (bucket_count + 1) * 4));
      ASSERT_TRUE(ranges);
      ASSERT_EQ(ranges[bucket_count], std::numeric_limits<int32_t>::max());
      ranges[bucket_count] = 1000;
      BucketRanges recomputed(bucket_count + 1);
      for (uint32_t i = 0; i <= bucket_count; ++i)
        recomputed.set_range(i, ranges[i]);
      const uint32_t checksum = recomputed.ComputeChecksum();
      memcpy(record + 24, &checksum, 4);
      forged = true;
    }
    ASSERT_TRUE(forged);
  }
  memcpy(bytes.data(), memory.data(), kFileSize);
  ASSERT_TRUE(
      WriteFile(path, std::vector<uint8_t>(bytes.begin(), bytes.end())));

  const ReadBack read = ReadFile(path);
  EXPECT_FALSE(read.corrupt);
  EXPECT_FALSE(read.samples.count("Test.File.Linear"));
  EXPECT_EQ(read.samples.at("Test.File.Sparse"),
            (std::map<int32_t, int32_t>{{-9, 1}, {42, 2}}));
  EXPECT_EQ(read.samples.at("Test.File.Boolean"),
            (std::map<int32_t, int32_t>{{0, 1}, {1, 1}}));
}

// A file whose tail pointer names the place of the next record (one
// damaged byte can do that): reading it and recording into what was read (a
// sparse histogram publishes a record for each new value) ends, with the
// file marked corrupt.
TEST_F(PersistentHistogramFileTest,
       ATailPointerAheadOfTheRecordsEndsTheReader) {
  const FilePath path = Path(L"tail.pma");
  ASSERT_EQ(RunChild(L"Record", path), test::kChildTestPassed);
  std::string bytes = Contents(path);
  ASSERT_EQ(bytes.size(), kFileSize);
  // The header's tail pointer (offset 44) takes the free pointer (40).
  memcpy(bytes.data() + 44, bytes.data() + 40, 4);
  std::vector<uint64_t> memory(kFileSize / 8);
  memcpy(memory.data(), bytes.data(), kFileSize);
  test::ScopedLogCapture quiet;
  const ReadBack read = ReadSegment(memory.data(), kFileSize);
  EXPECT_TRUE(read.corrupt);
  // What the damage left readable is still read.
  EXPECT_EQ(read.samples.at("Test.File.Boolean"),
            (std::map<int32_t, int32_t>{{0, 1}, {1, 1}}));
}

// Damaged histogram files: each is read back, refused record by record, or
// marked corrupt; none crashes or hangs.
TEST_F(PersistentHistogramFileTest, DamagedFilesNeverCrashTheReader) {
  const FilePath path = Path(L"mutated.pma");
  ASSERT_EQ(RunChild(L"Record", path), test::kChildTestPassed);
  const std::string original = Contents(path);
  ASSERT_EQ(original.size(), kFileSize);
  // The records sit in the first few kilobytes; damage lands there.
  size_t used = 0;
  memcpy(&used, original.data() + 40, 4);
  ASSERT_GT(used, 64u);
  int intact = 0;
  int partial = 0;
  int corrupt = 0;
  test::ScopedLogCapture quiet;
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint64_t> memory(kFileSize / 8);
    memcpy(memory.data(), original.data(), kFileSize);
    uint8_t* bytes = reinterpret_cast<uint8_t*>(memory.data());
    const int changes = 1 + RandomInt(0, 2);
    for (int i = 0; i < changes; ++i) {
      bytes[RandomInt(0, static_cast<int>(used) - 1)] =
          static_cast<uint8_t>(RandomInt(0, 255));
    }
    const ReadBack read = ReadSegment(memory.data(), kFileSize);
    if (read.corrupt)
      ++corrupt;
    else if (read.samples.size() == 3)
      ++intact;
    else
      ++partial;
  }
  EXPECT_EQ(intact + partial + corrupt, 2000);
  EXPECT_GT(intact, 0);
  EXPECT_GT(partial + corrupt, 0);
}

}  // namespace
}  // namespace base
