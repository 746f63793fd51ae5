#include "third_party/lzma_sdk/zembla/seven_zip_reader.h"

#include <windows.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/logging.h"
#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"
#include "third_party/lzma_sdk/zembla/in_page_error_guard.h"

namespace seven_zip {
namespace {

base::FilePath DataPath(const std::wstring& name) {
  std::string dir = SEVEN_ZIP_TEST_DATA_DIR;
  return base::FilePath(std::wstring(dir.begin(), dir.end())).Append(name);
}

std::wstring Normalized(const base::FilePath& path) {
  std::wstring value = path.value();
  for (wchar_t& c : value) {
    if (c == L'\\')
      c = L'/';
  }
  return value;
}

// Records every step; decodes into a buffer of its own per entry.
class RecordingDelegate : public SevenZipEntryDelegate {
 public:
  struct Finished {
    SevenZipResult result;
    std::string data;
    base::Time time;
  };

  explicit RecordingDelegate(const base::FilePath& scratch_dir)
      : scratch_path_(scratch_dir.Append(L"scratch.tmp")) {}

  void OnOpenFailure(SevenZipResult result) override { open_failure = result; }
  base::File RequestScratchFile() override {
    ++scratch_requests;
    return base::File(scratch_path_,
                      base::File::kCreateAlways | base::File::kRead |
                          base::File::kWrite | base::File::kDeleteOnClose |
                          base::File::kShareDelete);
  }
  bool BeginFileEntry(const SevenZipEntry& entry,
                      std::span<uint8_t>& output) override {
    begun.push_back(entry.file_size);
    // No entry may make the test allocate more than its archive justifies.
    if (entry.file_size > (1u << 24))
      return false;
    buffer_.assign(entry.file_size, 0xAA);
    output = std::span(buffer_);
    return begin_answer;
  }
  bool CreateDirectoryEntry(const SevenZipEntry& entry) override {
    directories.push_back(Normalized(entry.file_path));
    return true;
  }
  bool FinishFileEntry(SevenZipResult result,
                       const SevenZipEntry& entry) override {
    files[Normalized(entry.file_path)] = {
        result, std::string(buffer_.begin(), buffer_.end()),
        entry.last_modified_time};
    buffer_.clear();
    return true;
  }

  std::optional<SevenZipResult> open_failure;
  int scratch_requests = 0;
  bool begin_answer = true;
  // The size of each entry the delegate was asked to take.
  std::vector<uint64_t> begun;
  std::vector<std::wstring> directories;
  std::map<std::wstring, Finished> files;

 private:
  base::FilePath scratch_path_;
  std::vector<uint8_t> buffer_;
};

class SevenZipReaderTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.CreateUniqueTempDir()); }

  // Opens and extracts `archive`; true when it opened.
  bool Extract(const base::FilePath& archive, RecordingDelegate& delegate) {
    base::File file(archive, base::File::kOpenExisting | base::File::kRead);
    EXPECT_TRUE(file.IsValid()) << archive;
    std::unique_ptr<SevenZipReader> reader =
        SevenZipReader::Create(std::move(file), delegate);
    if (!reader)
      return false;
    reader->ExtractAll();
    return true;
  }

  std::string Expected(const std::wstring& name) {
    std::string contents;
    EXPECT_TRUE(base::ReadFileContents(DataPath(L"tree\\" + name), &contents));
    return contents;
  }

  base::TempDirScope dir_;
};

TEST_F(SevenZipReaderTest, ExtractsEveryMethodThatIsBuiltIn) {
  struct Case {
    const wchar_t* archive;
    int scratch_requests;  // Only solid folders need the scratch file.
  };
  const Case cases[] = {
      {L"copy.7z", 0},
      {L"lzma.7z", 0},
      {L"lzma2_solid.7z", 1},
      {L"bcj2.7z", 1},
  };
  FILETIME filetime;
  const uint64_t ticks = (1600000000ull + 11644473600ull) * 10000000ull;
  filetime.dwLowDateTime = static_cast<DWORD>(ticks);
  filetime.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  for (const Case& c : cases) {
    RecordingDelegate delegate(dir_.GetPath());
    ASSERT_TRUE(Extract(DataPath(c.archive), delegate)) << c.archive;
    EXPECT_EQ(delegate.scratch_requests, c.scratch_requests) << c.archive;
    EXPECT_EQ(delegate.directories.size(), 2u) << c.archive;
    ASSERT_EQ(delegate.files.size(), 5u) << c.archive;
    for (const wchar_t* name : {L"a.txt", L"dir/b.bin", L"dir/sub/c.txt",
                                L"prog.exe", L"empty.dat"}) {
      const auto& finished = delegate.files[name];
      EXPECT_EQ(finished.result, SevenZipResult::kOk) << c.archive << name;
      std::wstring host = name;
      for (wchar_t& ch : host) {
        if (ch == L'/')
          ch = L'\\';
      }
      EXPECT_TRUE(finished.data == Expected(host)) << c.archive << name;
    }
    EXPECT_EQ(delegate.files[L"a.txt"].time, base::Time::FromFileTime(filetime))
        << c.archive;
    // The scratch file was deleted with the reader.
    EXPECT_FALSE(base::PathExists(dir_.GetPath().Append(L"scratch.tmp")));
  }
}

TEST_F(SevenZipReaderTest, ClassifiesBrokenArchives) {
  {
    RecordingDelegate delegate(dir_.GetPath());
    EXPECT_FALSE(Extract(DataPath(L"encrypted_header.7z"), delegate));
    EXPECT_EQ(delegate.open_failure, SevenZipResult::kEncryptedHeader);
  }
  {
    // Opens (its header is LZMA), but no file can be decoded.
    RecordingDelegate delegate(dir_.GetPath());
    ASSERT_TRUE(Extract(DataPath(L"unsupported.7z"), delegate));
    EXPECT_EQ(delegate.files[L"a.txt"].result,
              SevenZipResult::kUnsupportedMethod);
    EXPECT_EQ(delegate.files[L"empty.dat"].result, SevenZipResult::kOk);
  }
  {
    RecordingDelegate delegate(dir_.GetPath());
    ASSERT_TRUE(Extract(DataPath(L"bad_crc.7z"), delegate));
    int mismatches = 0, ok = 0;
    for (const auto& [name, finished] : delegate.files) {
      mismatches += finished.result == SevenZipResult::kCrcMismatch;
      ok += finished.result == SevenZipResult::kOk;
    }
    EXPECT_EQ(mismatches, 1);
    EXPECT_EQ(ok, 4);
  }
  {
    // Not an archive at all.
    const base::FilePath junk = dir_.GetPath().Append(L"junk.7z");
    ASSERT_TRUE(base::WriteFile(junk, std::vector<uint8_t>(100, 7)));
    RecordingDelegate delegate(dir_.GetPath());
    EXPECT_FALSE(Extract(junk, delegate));
    EXPECT_EQ(delegate.open_failure, SevenZipResult::kMalformed);
  }
}

// 7-Zip lists files without data first; one that stands between two files
// of a solid folder (the header edited so) belongs to the folder without a
// stream of its own, and 7-Zip reads the archive as valid.
TEST_F(SevenZipReaderTest, TakesAnEmptyFileAmongTheFilesOfASolidFolder) {
  RecordingDelegate delegate(dir_.GetPath());
  ASSERT_TRUE(Extract(DataPath(L"empty_between.7z"), delegate));
  ASSERT_EQ(delegate.files.size(), 3u);
  EXPECT_EQ(delegate.files[L"a.txt"].result, SevenZipResult::kOk);
  EXPECT_EQ(delegate.files[L"e.txt"].result, SevenZipResult::kOk);
  EXPECT_EQ(delegate.files[L"e.txt"].data, "");
  EXPECT_EQ(delegate.files[L"c.txt"].result, SevenZipResult::kOk);
  std::string alpha, gamma;
  for (int i = 0; i < 500; ++i) {
    alpha += "alpha\n";
    gamma += "gamma ";
  }
  EXPECT_TRUE(delegate.files[L"a.txt"].data == alpha);
  EXPECT_TRUE(delegate.files[L"c.txt"].data == gamma);
}

// Sizes that the header claims and the data cannot bear out: each entry is
// refused before the delegate is asked to take it.
TEST_F(SevenZipReaderTest, RefusesEntrySizesTheFolderDoesNotBearOut) {
  struct Case {
    const wchar_t* archive;
    const wchar_t* entry;
  };
  const Case cases[] = {
      // The first file of a solid folder claims 8 GiB of its 6000 bytes.
      {L"oversized_entry.7z", L"a.txt"},
      // ... or 2^63 + 1, negative as a signed size.
      {L"negative_entry.7z", L"a.txt"},
      // The folder of the only file claims 8 GiB for a few hundred bytes.
      {L"overclaimed_folder.7z", L"a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    RecordingDelegate delegate(dir_.GetPath());
    ASSERT_TRUE(Extract(DataPath(c.archive), delegate));
    EXPECT_EQ(delegate.files[c.entry].result, SevenZipResult::kMalformed);
    EXPECT_TRUE(delegate.begun.empty()) << delegate.begun.front();
  }
}

TEST_F(SevenZipReaderTest, StopsWhenTheDelegateSaysSo) {
  RecordingDelegate delegate(dir_.GetPath());
  delegate.begin_answer = false;
  ASSERT_TRUE(Extract(DataPath(L"copy.7z"), delegate));
  EXPECT_TRUE(delegate.files.empty());
}

TEST(InPageResultTest, MapsDeviceStatuses) {
  const std::pair<uint32_t, SevenZipResult> cases[] = {
      {0xC000007F, SevenZipResult::kDiskFull},
      {0xC000000E, SevenZipResult::kIoError},
      {0xC0000010, SevenZipResult::kIoError},
      {0xC000009C, SevenZipResult::kIoError},
      {0xC000009D, SevenZipResult::kIoError},
      {0xC00000B5, SevenZipResult::kIoError},
      {0xC0000148, SevenZipResult::kIoError},
      {0xC0000185, SevenZipResult::kIoError},
      {0xC0000483, SevenZipResult::kIoError},
      {0xC0000001, SevenZipResult::kUnknownInPageError},
  };
  for (const auto& [status, result] : cases)
    EXPECT_EQ(ResultForInPageStatus(static_cast<int32_t>(status)), result);
}

// Turns access violations on two pages into in-page errors with a status of
// the test's choice, as a failing device under a mapped view would raise.
struct FailingPage {
  static constexpr size_t kSize = 8192;
  static inline uint8_t* page = nullptr;
  static inline uint32_t status = 0;
  static LONG CALLBACK Convert(EXCEPTION_POINTERS* info) {
    EXCEPTION_RECORD* record = info->ExceptionRecord;
    if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION &&
        record->NumberParameters >= 2 && page &&
        reinterpret_cast<uint8_t*>(record->ExceptionInformation[1]) >= page &&
        reinterpret_cast<uint8_t*>(record->ExceptionInformation[1]) <
            page + kSize) {
      record->ExceptionCode = static_cast<DWORD>(STATUS_IN_PAGE_ERROR);
      record->NumberParameters = 3;
      record->ExceptionInformation[2] = status;
    }
    return EXCEPTION_CONTINUE_SEARCH;
  }
};

// Decodes into memory that faults like a device gone bad.
class FailingDelegate : public RecordingDelegate {
 public:
  using RecordingDelegate::RecordingDelegate;
  bool BeginFileEntry(const SevenZipEntry& entry,
                      std::span<uint8_t>& output) override {
    // Only a.txt (6000 bytes) is small enough to be given the pages.
    if (entry.file_size == 0 || entry.file_size > FailingPage::kSize)
      return RecordingDelegate::BeginFileEntry(entry, output);
    output = std::span(FailingPage::page, entry.file_size);
    return true;
  }
  bool FinishFileEntry(SevenZipResult result,
                       const SevenZipEntry& entry) override {
    results.push_back(result);
    return true;
  }
  std::vector<SevenZipResult> results;
};

TEST_F(SevenZipReaderTest, TurnsInPageErrorsIntoResults) {
  // Install the reader's handler first, so the converter runs before it.
  InPageErrorGuard::Run(
      {}, [](void*) {}, nullptr);
  FailingPage::page = static_cast<uint8_t*>(::VirtualAlloc(
      nullptr, FailingPage::kSize, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS));
  ASSERT_TRUE(FailingPage::page);
  PVOID converter = ::AddVectoredExceptionHandler(1, &FailingPage::Convert);
  struct Case {
    uint32_t status;
    SevenZipResult result;
    const char* log;
  };
  const Case cases[] = {
      {0xC000007F, SevenZipResult::kDiskFull, "NTSTATUS = -1073741697"},
      {0xC0000185, SevenZipResult::kIoError, "NTSTATUS = -1073741435"},
      {0xC0000001, SevenZipResult::kUnknownInPageError,
       "NTSTATUS = -1073741823"},
  };
  for (const Case& c : cases) {
    FailingPage::status = c.status;
    FailingDelegate delegate(dir_.GetPath());
    base::test::ScopedLogCapture log;
    // lzma.7z: one file per folder, decoded straight into the page.
    ASSERT_TRUE(Extract(DataPath(L"lzma.7z"), delegate));
    bool seen = false;
    for (const auto& [severity, line] : log.lines) {
      seen = seen || line.find(std::string("EXCEPTION_IN_PAGE_ERROR while "
                                           "accessing mapped memory; ") +
                               c.log) != std::string::npos;
    }
    EXPECT_TRUE(seen) << c.status;
    EXPECT_EQ(
        std::count(delegate.results.begin(), delegate.results.end(), c.result),
        1)
        << c.status;
    // The other entries went on.
    EXPECT_EQ(delegate.results.size(), 5u);
  }
  ::RemoveVectoredExceptionHandler(converter);
  ::VirtualFree(FailingPage::page, 0, MEM_RELEASE);
  FailingPage::page = nullptr;
}

// Thousands of damaged archives, each with a verdict: no crash, no hang.
TEST_F(SevenZipReaderTest, SurvivesDamagedArchives) {
  std::mt19937 random(18107);
  for (const wchar_t* name :
       {L"lzma2_solid.7z", L"copy.7z", L"bcj2.7z", L"empty_between.7z"}) {
    std::string original;
    ASSERT_TRUE(base::ReadFileContents(DataPath(name), &original));
    int refused = 0, extracted = 0, failed_entries = 0;
    for (int i = 0; i < 700; ++i) {
      std::string damaged = original;
      const int kind = random() % 4;
      // Half the damage lands in the header at the end, half anywhere.
      const size_t from =
          (i % 2) ? 0 : damaged.size() - std::min<size_t>(damaged.size(), 200);
      const size_t at = from + random() % (damaged.size() - from);
      if (kind == 0) {
        damaged.resize(at);
      } else if (kind == 1) {
        damaged[at] ^= static_cast<char>(1 << (random() % 8));
      } else {
        for (int k = 0; k < 4; ++k)
          damaged[from + random() % (damaged.size() - from)] =
              static_cast<char>(random());
        if (kind == 3 && damaged.size() > 32)
          damaged[random() % 32] = static_cast<char>(random());
      }
      const base::FilePath path = dir_.GetPath().Append(L"damaged.7z");
      ASSERT_TRUE(base::WriteFile(
          path, std::span(reinterpret_cast<const uint8_t*>(damaged.data()),
                          damaged.size())));
      RecordingDelegate delegate(dir_.GetPath());
      if (!Extract(path, delegate)) {
        ASSERT_TRUE(delegate.open_failure);
        EXPECT_NE(*delegate.open_failure, SevenZipResult::kOk);
        ++refused;
        continue;
      }
      ++extracted;
      for (const auto& [entry, finished] : delegate.files)
        failed_entries += finished.result != SevenZipResult::kOk;
    }
    EXPECT_GT(refused, 0) << name;
    EXPECT_GT(extracted, 0) << name;
    EXPECT_GT(failed_entries, 0) << name;
  }
}

}  // namespace
}  // namespace seven_zip
