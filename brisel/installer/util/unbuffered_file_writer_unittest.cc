/*
 * Exercises ClassifySectorSize directly and UnbufferedFileWriter against real files in a temporary
 * directory. The fixture replaces the drive query with ReportedSector, so a test picks the sector
 * size through g_reported_sector, which must be set before the writer is created. A watcher notes
 * the offset, length and buffer address of writes in writes_, reached through the global g_writes.
 * The tests then compare these records, the file left on disk and the captured logs and histograms
 * with what they expect.
 */
#include "brisel/installer/util/unbuffered_file_writer.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/logging.h"
#include "base/test/scoped_histogram_capture.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/wine.h"
#include "gtest/gtest.h"

namespace installer {
namespace {

constexpr char kPrefix[] = "Setup.Install.UnbufferedFileWriter.";

// The address is kept as an integer so that its alignment can be checked with a modulo.
struct Write {
  uint64_t offset;
  size_t length;
  uintptr_t address;
};
// Points at the running fixture's writes_, because the watcher lambda captures nothing and has no
// other way to reach it. Null outside SetUp and TearDown.
std::vector<Write>* g_writes = nullptr;
// SetUp does not reset this, so a value set by one test is still there in the next. A test that
// depends on the size sets it itself.
uint32_t g_reported_sector = 0;

DriveInfo ReportedSector(const base::FilePath&) {
  DriveInfo info;
  info.bytes_per_physical_sector = g_reported_sector;
  return info;
}

class UnbufferedFileWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.CreateUniqueTempDir());
    g_writes = &writes_;
    UnbufferedFileWriter::SetWriteWatcherForTesting(
        [](uint64_t offset, size_t length, const void* address) {
          g_writes->push_back(
              {offset, length, reinterpret_cast<uintptr_t>(address)});
        });
    UnbufferedFileWriter::SetDriveQueryForTesting(&ReportedSector);
    // The report of an unusual size is made once per process. Without this reset, an earlier test
    // that used 8192 would use it up and the once-only test would depend on test order.
    UnbufferedFileWriter::ResetSectorSizeReportForTesting();
  }
  void TearDown() override {
    // The watcher goes before g_writes is cleared, since it dereferences that pointer on each
    // write.
    UnbufferedFileWriter::SetWriteWatcherForTesting(nullptr);
    UnbufferedFileWriter::SetDriveQueryForTesting(nullptr);
    g_writes = nullptr;
  }

  // Turns an error code into a test failure and a null pointer. ADD_FAILURE does not end the test,
  // so callers must still assert on the result before using it.
  std::unique_ptr<UnbufferedFileWriter> Create(const base::FilePath& path,
                                               int64_t size) {
    auto result = UnbufferedFileWriter::Create(path, size);
    if (auto* error = std::get_if<DWORD>(&result)) {
      ADD_FAILURE() << "error " << *error;
      return nullptr;
    }
    return std::move(std::get<0>(result));
  }

  base::TempDirScope dir_;
  std::vector<Write> writes_;
};

TEST(SectorSizeTest, UsesOnlyPlausibleReportedSizes) {
  struct Case {
    DriveInfo info;
    SectorSizeOutcome outcome;
    uint32_t bytes;
  };
  // Sizes other than the two accepted ones fall back to 4096. 8192 is a power of two but too
  // large, while 3000 is small enough but not a power of two, so the two rejections are told
  // apart.
  const Case cases[] = {
      {{ERROR_ACCESS_DENIED, std::nullopt},
       SectorSizeOutcome::kQueryFailed,
       4096},
      {{0, std::nullopt}, SectorSizeOutcome::kNoSize, 4096},
      {{0, 0u}, SectorSizeOutcome::kNoSize, 4096},
      {{0, 512u}, SectorSizeOutcome::kReported, 512},
      {{0, 4096u}, SectorSizeOutcome::kReported, 4096},
      {{0, 8192u}, SectorSizeOutcome::kTooLarge, 4096},
      {{0, 3000u}, SectorSizeOutcome::kNotPowerOfTwo, 4096},
  };
  for (const Case& c : cases) {
    const SectorSize size = ClassifySectorSize(c.info);
    EXPECT_EQ(size.outcome, c.outcome);
    EXPECT_EQ(size.bytes, c.bytes);
  }
}

TEST_F(UnbufferedFileWriterTest, WritesWholeSectorsThenCutsToLength) {
  struct Case {
    uint32_t reported;
    size_t size;
    size_t capacity;
    std::vector<size_t> write_lengths;
  };
  // The capacity is the size rounded up to whole sectors, with one sector as the minimum: 4097
  // bytes need 2 * 4096 = 8192, or 9 * 512 = 4608 with small sectors. A reported 8192 is replaced
  // by 4096, so 100 bytes take 4096.
  const Case cases[] = {
      {4096, 4097, 8192, {8192}},
      {512, 4097, 4608, {4608}},
      {4096, 4096, 4096, {4096}},
      // Nothing to write: one sector is held, none goes out.
      {4096, 0, 4096, {}},
      {8192, 100, 4096, {4096}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.reported << "/" << c.size);
    writes_.clear();
    g_reported_sector = c.reported;
    const base::FilePath path = dir_.GetPath().Append(L"out.bin");
    std::unique_ptr<UnbufferedFileWriter> writer = Create(path, c.size);
    ASSERT_TRUE(writer);
    EXPECT_EQ(writer->capacity(), c.capacity);
    std::span<uint8_t> space = writer->FreeSpace();
    ASSERT_EQ(space.size(), c.capacity);
    // Unbuffered I/O on Windows needs sector-aligned buffer addresses, file offsets and lengths,
    // hence the modulo checks here and on the recorded writes.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(space.data()) % writer->sector_size(),
              0u);
    std::string content(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i)
      content[i] = static_cast<char>('a' + i % 26);
    // In two steps, as a decoder would.
    const size_t half = c.size / 2;
    // For 4097 bytes the steps are 2048 and 2049. FreeSpace is asked again for the second one
    // because MarkWritten has moved its start; reusing `space` would overwrite the first half.
    memcpy(space.data(), content.data(), half);
    writer->MarkWritten(half);
    memcpy(writer->FreeSpace().data(), content.data() + half, c.size - half);
    writer->MarkWritten(c.size - half);
    ASSERT_EQ(writer->Commit(), 0u);

    ASSERT_EQ(writes_.size(), c.write_lengths.size());
    // Adding up the lengths gives the offset expected next, so a gap, an overlap or a reordered
    // write fails.
    uint64_t offset = 0;
    for (size_t i = 0; i < writes_.size(); ++i) {
      EXPECT_EQ(writes_[i].offset, offset);
      EXPECT_EQ(writes_[i].length, c.write_lengths[i]);
      EXPECT_EQ(writes_[i].offset % writer->sector_size(), 0u);
      EXPECT_EQ(writes_[i].address % writer->sector_size(), 0u);
      offset += writes_[i].length;
    }
    // The written sectors are longer than the content (8192 against 4097), so equality also shows
    // that the padding was cut off.
    std::string read;
    ASSERT_TRUE(base::ReadFileContents(path, &read));
    EXPECT_TRUE(read == content) << read.size();
    // The next case uses the same path, and Create refuses a file that exists.
    ASSERT_TRUE(base::DeleteFile(path));
  }
}

TEST_F(UnbufferedFileWriterTest, KeepsNothingWithoutACommit) {
  g_reported_sector = 4096;
  const base::FilePath path = dir_.GetPath().Append(L"partial.bin");
  {
    std::unique_ptr<UnbufferedFileWriter> writer = Create(path, 10000);
    ASSERT_TRUE(writer);
    // 5000 bytes are more than one 4096-byte sector, yet no write is expected: marking bytes sends
    // nothing to the disk before Commit.
    writer->MarkWritten(5000);
  }
  EXPECT_TRUE(writes_.empty());
  EXPECT_FALSE(base::PathExists(path));
}

TEST_F(UnbufferedFileWriterTest, SetsTheLastWriteTimeOnly) {
  g_reported_sector = 4096;
  const base::FilePath path = dir_.GetPath().Append(L"timed.bin");
  std::unique_ptr<UnbufferedFileWriter> writer = Create(path, 3);
  ASSERT_TRUE(writer);
  memcpy(writer->FreeSpace().data(), "abc", 3);
  writer->MarkWritten(3);
  FILETIME stamp = {0x12345000, 0x01D6A000};
  ASSERT_EQ(writer->Commit(base::Time::FromFileTime(stamp)), 0u);
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(::GetFileAttributesExW(path.value().c_str(),
                                     GetFileExInfoStandard, &data));
  EXPECT_EQ(data.ftLastWriteTime.dwHighDateTime, stamp.dwHighDateTime);
  // FILETIME counts units of 100 ns, so dividing by 10 compares whole microseconds and ignores a
  // finer difference.
  EXPECT_EQ(data.ftLastWriteTime.dwLowDateTime / 10, stamp.dwLowDateTime / 10);
  EXPECT_EQ(data.nFileSizeLow, 3u);
  // Wine gap: without a birth time from the host, Wine reports the last
  // write time as the creation time.
  if (!base::test::IsRunningUnderWine()) {
    // The high word changes about every 429 seconds (2^32 * 100 ns), so a file created now differs
    // from the older stamp in it.
    EXPECT_NE(data.ftCreationTime.dwHighDateTime, stamp.dwHighDateTime);
  }
}

TEST_F(UnbufferedFileWriterTest, RefusesAnExistingFile) {
  const base::FilePath path = dir_.GetPath().Append(L"exists.bin");
  ASSERT_TRUE(base::WriteFile(path, std::vector<uint8_t>{'x'}));
  base::test::ScopedHistogramCapture histograms;
  base::test::ScopedLogCapture log;
  // Called directly, since the fixture's Create would record the expected error as a failure.
  auto result = UnbufferedFileWriter::Create(path, 10);
  ASSERT_TRUE(std::holds_alternative<DWORD>(result));
  EXPECT_EQ(std::get<DWORD>(result), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(histograms.GetBucketCount(std::string(kPrefix) + "Create.Error",
                                      ERROR_FILE_EXISTS),
            1);
  ASSERT_FALSE(log.lines.empty());
  EXPECT_NE(log.lines[0].second.find("CreateFileW failed"), std::string::npos);
  std::string kept;
  ASSERT_TRUE(base::ReadFileContents(path, &kept));
  EXPECT_EQ(kept, "x");
}

TEST_F(UnbufferedFileWriterTest, ReportsAnOddSectorSizeOncePerProcess) {
  g_reported_sector = 8192;
  base::test::ScopedHistogramCapture histograms;
  base::test::ScopedLogCapture log;
  for (int i = 0; i < 2; ++i) {
    const base::FilePath path =
        dir_.GetPath().Append(L"odd" + std::to_wstring(i) + L".bin");
    std::unique_ptr<UnbufferedFileWriter> writer = Create(path, 1);
    ASSERT_TRUE(writer);
    EXPECT_EQ(writer->sector_size(), 4096u);
  }
  int unusual = 0;
  for (const auto& [severity, line] : log.lines) {
    // The comparison adds 1 for each line holding the message, so two writers must yield a single
    // match in total.
    unusual += line.find(
                   "Device reported 8192 bytes per sector, which is "
                   "highly unusual; trying with 4KiB.") != std::string::npos;
  }
  EXPECT_EQ(unusual, 1);
  EXPECT_EQ(histograms.GetBucketCount(
                std::string(kPrefix) + "DeterminePhysicalSectorSizeResult", 3),
            1);
  // The histogram gets the size as the device reported it, not the 4096 that the writers went on
  // to use.
  EXPECT_EQ(histograms.GetBucketCount(
                std::string(kPrefix) + "PhysicalSectorSize", 8192),
            1);
}

}  // namespace
}  // namespace installer
