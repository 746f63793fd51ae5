/*
 * These tests map real files from a temporary directory and compare the mapped bytes with a
 * pattern that gives each position a known value. They cover whole files, regions, the writing
 * modes, refused input and PE images. Where a write matters, the map lives in an inner block, so
 * that its destructor has unmapped the view and closed the file before the file is read back or
 * measured.
 */
#include "base/files/memory_mapped_file.h"

#include <windows.h>

#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/files/path_registry.h"
#include "base/files/temp_dir_scope.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Each test gets its own temporary directory, so files of equal names in different tests do not
// meet.
class MemoryMappedFileTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp_dir_.CreateUniqueTempDir()); }

  // A file whose byte i is i mod 251.
  FilePath MakeFile(size_t size) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) {
      data[i] = static_cast<uint8_t>(i % 251);
    }
    // The name comes from the size alone, so two calls with the same size in one test write the
    // same file.
    FilePath path = temp_dir_.GetPath().Append(L"data" + std::to_wstring(size));
    EXPECT_TRUE(WriteFile(path, data));
    return path;
  }

  static File Open(const FilePath& path, bool write = false) {
    uint32_t flags = File::kOpenExisting | File::kRead;
    // Read access is kept when writing is asked for, because a PAGE_READWRITE section needs a
    // handle with both.
    if (write) {
      flags |= File::kWrite;
    }
    return File(path, flags);
  }

  // Maps are locals of the test bodies and are destroyed before this member, so their handles are
  // closed by then.
  TempDirScope temp_dir_;
};

TEST_F(MemoryMappedFileTest, MapsTheWholeFile) {
  FilePath path = MakeFile(100000);
  MemoryMappedFile map;
  ASSERT_TRUE(map.Initialize(Open(path)));
  EXPECT_TRUE(map.IsValid());
  ASSERT_EQ(100000u, map.length());
  EXPECT_EQ(0, map.data()[0]);
  EXPECT_EQ(99999 % 251, map.data()[99999]);
}

// CreateFileMappingW refuses a file of length zero when no maximum size is given.
TEST_F(MemoryMappedFileTest, AnEmptyFileDoesNotMap) {
  FilePath path = MakeFile(0);
  MemoryMappedFile map;
  EXPECT_FALSE(map.Initialize(Open(path)));
  EXPECT_FALSE(map.IsValid());
  EXPECT_EQ(nullptr, map.data());
}

TEST_F(MemoryMappedFileTest, MapsARegionAcrossAGranule) {
  // These figures assume the 64 KB allocation granularity: 70000 is 65536 + 4464, and the ten
  // bytes fit in that one granule.
  internal::AlignedBoundaries boundaries =
      internal::CalculateAlignedBoundaries(70000, 10);
  EXPECT_EQ(65536, boundaries.aligned_start);
  EXPECT_EQ(4464u, boundaries.offset);
  EXPECT_EQ(65536u, boundaries.aligned_size);

  FilePath path = MakeFile(200000);
  MemoryMappedFile map;
  ASSERT_TRUE(map.Initialize(Open(path), {70000, 10}));
  ASSERT_EQ(10u, map.length());
  // `data()` must point at the region's first byte and not at the start of the granule: the first
  // value is 70000 mod 251, which is 222.
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ((70000 + i) % 251, map.data()[i]);
  }
}

TEST_F(MemoryMappedFileTest, RefusesBadRegionsBeforeMapping) {
  FilePath path = MakeFile(1000);
  const struct {
    const char* name;
    MemoryMappedFile::Region region;
    MemoryMappedFile::Access access;
  } kCases[] = {
      {"negative, read-only", {-1, 10}, MemoryMappedFile::kReadOnly},
      {"negative, read-write", {-1, 10}, MemoryMappedFile::kReadWrite},
      {"negative, copy", {-1, 10}, MemoryMappedFile::kReadWriteCopy},
      {"negative, extend", {-1, 10}, MemoryMappedFile::kReadWriteExtend},
      {"extend overflows",
       {10, 0x7FFFFFFFFFFFFFFFull},
       MemoryMappedFile::kReadWriteExtend},
      {"unknown access", {0, 10}, static_cast<MemoryMappedFile::Access>(7)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The file is opened for writing in every case, so a refusal can't be put down to a read-only
    // handle.
    File file = Open(path, true);
    ASSERT_TRUE(file.IsValid());
    MemoryMappedFile map;
    EXPECT_FALSE(map.Initialize(std::move(file), c.region, c.access));
    EXPECT_FALSE(map.IsValid());
  }
  // A refused extend must not have grown the file on the way.
  EXPECT_EQ(std::optional<int64_t>(1000), QueryFileSize(path));
}

TEST_F(MemoryMappedFileTest, ReadWriteChangesTheFile) {
  FilePath path = MakeFile(5000);
  {
    MemoryMappedFile map;
    ASSERT_TRUE(map.Initialize(Open(path, true), MemoryMappedFile::kReadWrite));
    map.data()[10] = 0xEE;
  }
  std::string contents;
  ASSERT_TRUE(ReadFileContents(path, &contents));
  // The string holds plain char, which is signed on common Windows targets, so the expected value
  // is a char literal rather than 0xEE.
  EXPECT_EQ('\xEE', contents[10]);
}

TEST_F(MemoryMappedFileTest, CopyOnWriteNeverChangesTheFile) {
  FilePath path = MakeFile(5000);
  {
    MemoryMappedFile map;
    ASSERT_TRUE(
        map.Initialize(Open(path, true), MemoryMappedFile::kReadWriteCopy));
    map.data()[10] = 0xEE;
    EXPECT_EQ(0xEE, map.data()[10]);
  }
  std::string contents;
  ASSERT_TRUE(ReadFileContents(path, &contents));
  // Byte 10 still has the pattern's value, although the map showed 0xEE.
  EXPECT_EQ(10, contents[10]);
}

TEST_F(MemoryMappedFileTest, ExtendGrowsTheFileToTheRegion) {
  FilePath path = MakeFile(100);
  {
    MemoryMappedFile map;
    ASSERT_TRUE(map.Initialize(Open(path, true), {0, 300000},
                               MemoryMappedFile::kReadWriteExtend));
    // The old content ends at byte 99 and the grown part is expected to read as zero.
    ASSERT_EQ(300000u, map.length());
    EXPECT_EQ(99, map.data()[99]);
    EXPECT_EQ(0, map.data()[299999]);
    map.data()[299999] = 7;
  }
  EXPECT_EQ(std::optional<int64_t>(300000), QueryFileSize(path));
}

TEST_F(MemoryMappedFileTest, ASecondInitializeFailsAndClosesItsFile) {
  FilePath path = MakeFile(1000);
  MemoryMappedFile map;
  ASSERT_TRUE(map.Initialize(Open(path)));
  uint8_t* data = map.data();

  // A different size gives a different path. With 1000 again, the exclusive open would run into
  // the handle that `map` holds.
  FilePath other = MakeFile(2000);
  File second(other, File::kOpenExisting | File::kRead | File::kExclusiveRead);
  ASSERT_TRUE(second.IsValid());
  EXPECT_FALSE(map.Initialize(std::move(second)));
  EXPECT_EQ(data, map.data());
  EXPECT_EQ(1000u, map.length());
  // The exclusive handle was closed, so the file opens again.
  EXPECT_TRUE(Open(other).IsValid());
}

TEST_F(MemoryMappedFileTest, AnInvalidFileDoesNotMap) {
  MemoryMappedFile map;
  EXPECT_FALSE(map.Initialize(File()));
  // A failed Initialize leaves the map empty, so the same object can be tried again.
  EXPECT_FALSE(map.Initialize(File(), {0, 10}, MemoryMappedFile::kReadOnly));
}

TEST_F(MemoryMappedFileTest, MapsTheTestExecutableAsAnImage) {
  FilePath exe;
  ASSERT_TRUE(PathRegistry::Get(ExecutableFile, &exe));
  MemoryMappedFile map;
  ASSERT_TRUE(map.Initialize(Open(exe), MemoryMappedFile::kReadCodeImage));

  // The image's size in memory, as its own headers give it.
  const auto* module =
      reinterpret_cast<const uint8_t*>(::GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
  const auto* nt =
      reinterpret_cast<const IMAGE_NT_HEADERS*>(module + dos->e_lfanew);
  EXPECT_EQ(nt->OptionalHeader.SizeOfImage, map.length());
  EXPECT_EQ('M', map.data()[0]);
  EXPECT_EQ('Z', map.data()[1]);

  // Sections sit at their virtual addresses, as the loader puts them.
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  const DWORD rva = section->VirtualAddress;
  // Both reads of 16 bytes must stay inside the mapping.
  ASSERT_LT(rva + 16, map.length());
  EXPECT_EQ(0, memcmp(module + rva, map.data() + rva, 16));
}

TEST_F(MemoryMappedFileTest, AFileThatIsNotAnImageDoesNotMapAsOne) {
  // The pattern starts with bytes 0 and 1 instead of "MZ", so creating the image section fails.
  FilePath path = MakeFile(10000);
  MemoryMappedFile map;
  EXPECT_FALSE(map.Initialize(Open(path), MemoryMappedFile::kReadCodeImage));
  EXPECT_FALSE(map.IsValid());
}

}  // namespace
}  // namespace base
