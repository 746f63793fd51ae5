#include "brisel/installer/util/lzma_util.h"

#include <windows.h>

#include <string>
#include <vector>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"

namespace installer {
namespace {

using seven_zip::SevenZipEntry;
using seven_zip::SevenZipResult;

base::FilePath Archive(const std::wstring& name) {
  std::string dir = LZMA_UTIL_TEST_DATA_DIR;
  return base::FilePath(std::wstring(dir.begin(), dir.end())).Append(name);
}

// Every path below `dir`, relative, with "/" between components.
std::vector<std::wstring> ListTree(const base::FilePath& dir) {
  std::vector<std::wstring> paths;
  base::FileEnumerator enumerator(
      dir, true,
      base::FileEnumerator::kFiles | base::FileEnumerator::kDirectories);
  for (base::FilePath path = enumerator.Next(); !path.empty();
       path = enumerator.Next()) {
    std::wstring relative = path.value().substr(dir.value().size() + 1);
    for (wchar_t& c : relative) {
      if (c == L'\\')
        c = L'/';
    }
    paths.push_back(relative);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

class LzmaUtilTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.CreateUniqueTempDir()); }
  base::TempDirScope dir_;
};

TEST_F(LzmaUtilTest, UnpacksTheTreeAndLeavesNoScratchFile) {
  base::FilePath last;
  ASSERT_EQ(UnpackArchive(Archive(L"good.7z"), dir_.GetPath(), &last),
            UnpackStatus::kOk);
  EXPECT_EQ(ListTree(dir_.GetPath()),
            (std::vector<std::wstring>{L"bin", L"bin/empty_dir",
                                       L"bin/notes.txt", L"updater.exe"}));
  std::string content;
  ASSERT_TRUE(
      base::ReadFileContents(dir_.GetPath().Append(L"updater.exe"), &content));
  ASSERT_EQ(content.size(), 2u + 256 * 40);
  EXPECT_EQ(content.substr(0, 3), std::string("MZ\0", 3));
  EXPECT_FALSE(last.empty());
  EXPECT_TRUE(base::PathExists(last));
  // The stored time came along.
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(::GetFileAttributesExW(
      dir_.GetPath().Append(L"updater.exe").value().c_str(),
      GetFileExInfoStandard, &data));
  const uint64_t ticks = (1500000000ull + 11644473600ull) * 10000000ull;
  EXPECT_EQ(data.ftLastWriteTime.dwHighDateTime,
            static_cast<DWORD>(ticks >> 32));

  // A second run into the same directory collides at the first file.
  EXPECT_EQ(UnpackArchive(Archive(L"good.7z"), dir_.GetPath(), nullptr),
            UnpackStatus::kOutputFailed);
}

TEST_F(LzmaUtilTest, RefusesNamesThatLeaveTheOutputDirectoryOrNameADevice) {
  for (const wchar_t* name :
       {L"parent.7z", L"absolute.7z", L"rooted.7z", L"device.7z",
        L"device_dir.7z", L"device_port.7z"}) {
    const base::FilePath out = dir_.GetPath().Append(name).AddExtension(L"d");
    ASSERT_TRUE(base::CreateDirectory(out));
    base::test::ScopedLogCapture log;
    EXPECT_EQ(UnpackArchive(Archive(name), out, nullptr),
              UnpackStatus::kOutputFailed)
        << name;
    EXPECT_TRUE(ListTree(out).empty()) << name;
    bool logged = false;
    for (const auto& [severity, line] : log.lines) {
      logged =
          logged || line.find("Path contains a parent directory traversal") !=
                        std::string::npos;
    }
    EXPECT_TRUE(logged) << name;
  }
  EXPECT_FALSE(base::PathExists(dir_.GetPath().Append(L"evil.txt")));
  EXPECT_FALSE(base::PathExists(base::FilePath(L"C:\\evil.txt")));
}

TEST_F(LzmaUtilTest, TellsMissingFromUnreadableArchives) {
  EXPECT_EQ(
      UnpackArchive(dir_.GetPath().Append(L"none.7z"), dir_.GetPath(), nullptr),
      UnpackStatus::kArchiveMissing);
  const base::FilePath locked = dir_.GetPath().Append(L"locked.7z");
  ASSERT_TRUE(base::CopyFilePath(Archive(L"good.7z"), locked));
  // Held for writing without read sharing by someone else.
  HANDLE holder = ::CreateFileW(locked.value().c_str(), GENERIC_WRITE, 0,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const base::FilePath out = dir_.GetPath().Append(L"out");
  ASSERT_TRUE(base::CreateDirectory(out));
  EXPECT_EQ(UnpackArchive(locked, out, nullptr),
            UnpackStatus::kArchiveUnreadable);
  ::CloseHandle(holder);

  const base::FilePath junk = dir_.GetPath().Append(L"junk.7z");
  ASSERT_TRUE(base::WriteFile(junk, std::vector<uint8_t>(64, 1)));
  EXPECT_EQ(UnpackArchive(junk, out, nullptr), UnpackStatus::kArchiveDamaged);
}

// A size no writer can be asked for (negative as a signed size) is an entry
// failure, not a crash.
TEST_F(LzmaUtilTest, RefusesAnEntrySizeBeyondAnyFile) {
  UnpackDelegate delegate(dir_.GetPath(), nullptr);
  SevenZipEntry file;
  file.file_path = base::FilePath(L"f.bin");
  file.file_size = (uint64_t{1} << 63) + 1;
  std::span<uint8_t> output;
  EXPECT_FALSE(delegate.BeginFileEntry(file, output));
  EXPECT_EQ(delegate.status(), UnpackStatus::kEntryFailed);
  EXPECT_FALSE(base::PathExists(dir_.GetPath().Append(L"f.bin")));
}

TEST_F(LzmaUtilTest, MapsReaderResultsToStatuses) {
  struct Case {
    SevenZipResult result;
    UnpackStatus open_status;
    UnpackStatus entry_status;
  };
  const Case cases[] = {
      {SevenZipResult::kOutOfMemory, UnpackStatus::kOutOfMemory,
       UnpackStatus::kOutOfMemory},
      {SevenZipResult::kIoError, UnpackStatus::kDeviceError,
       UnpackStatus::kDeviceError},
      {SevenZipResult::kCrcMismatch, UnpackStatus::kArchiveDamaged,
       UnpackStatus::kEntryFailed},
      {SevenZipResult::kMalformed, UnpackStatus::kArchiveDamaged,
       UnpackStatus::kEntryFailed},
      {SevenZipResult::kUnsupportedMethod, UnpackStatus::kArchiveDamaged,
       UnpackStatus::kEntryFailed},
      {SevenZipResult::kEncryptedHeader, UnpackStatus::kArchiveDamaged,
       UnpackStatus::kEntryFailed},
      {SevenZipResult::kDiskFull, UnpackStatus::kDiskFull,
       UnpackStatus::kDiskFull},
      {SevenZipResult::kNameMissing, UnpackStatus::kEntryNameMissing,
       UnpackStatus::kEntryNameMissing},
      {SevenZipResult::kMappingFailed, UnpackStatus::kArchiveDamaged,
       UnpackStatus::kEntryFailed},
  };
  for (const Case& c : cases) {
    UnpackDelegate opening(dir_.GetPath(), nullptr);
    opening.OnOpenFailure(c.result);
    EXPECT_EQ(opening.status(), c.open_status) << static_cast<int>(c.result);

    UnpackDelegate entry(dir_.GetPath(), nullptr);
    SevenZipEntry file;
    file.file_path = base::FilePath(L"f.bin");
    file.file_size = 10;
    std::span<uint8_t> output;
    ASSERT_TRUE(entry.BeginFileEntry(file, output));
    EXPECT_EQ(output.size(), 10u);
    EXPECT_FALSE(entry.FinishFileEntry(c.result, file));
    EXPECT_EQ(entry.status(), c.entry_status) << static_cast<int>(c.result);
    // The unfinished file is gone.
    EXPECT_FALSE(base::PathExists(dir_.GetPath().Append(L"f.bin")));
  }
}

}  // namespace
}  // namespace installer
