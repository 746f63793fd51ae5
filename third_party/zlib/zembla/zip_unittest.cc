/*
 * Runs the unzip functions over fixture archives and checks three things: the return value, the
 * tree left on disk and the logged messages. Most tests unzip into a target folder inside a
 * per-test sandbox and then list that folder, while others pass callbacks that create writers or
 * directories and so see each request directly. Existing files are not replaced, so a test that
 * unzips twice empties or deletes the target in between. Tests that set continue_on_error show
 * which failures are confined to one entry and which end the whole run.
 */
#include "third_party/zlib/zembla/zip.h"

#include <stdint.h>

#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/test/scoped_log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "third_party/zlib/zembla/test/zip_test_util.h"

namespace zip {
namespace {

using test::ListTree;
using test::MemorySource;
using test::MemoryWriter;
using test::ReadTestData;
using test::TestDataPath;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Counts captured lines that contain the text, adding the comparison's true or false as 1 or 0. A
// line that holds the text twice still counts once.
int CountLogged(const base::test::ScopedLogCapture& capture,
                const std::string& text) {
  int count = 0;
  for (const auto& line : capture.lines)
    count += line.second.find(text) != std::string::npos;
  return count;
}

// The read is checked with EXPECT because ASSERT can't be used in a function that returns a value.
// After a failed read the test is marked failed but goes on with whatever the string holds.
std::string ReadFile(const base::FilePath& path) {
  std::string contents;
  EXPECT_TRUE(base::ReadFileContents(path, &contents)) << path;
  return contents;
}

// A scratch directory that holds the extraction target, so a test can see
// whether anything landed beside the target instead of in it.
class UnzipTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can rely on an existing,
  // empty target.
  void SetUp() override {
    ASSERT_TRUE(sandbox_.CreateUniqueTempDir());
    target_ = sandbox_.GetPath().Append(L"target");
    ASSERT_TRUE(base::CreateDirectory(target_));
  }

  // What the sandbox holds outside the target.
  std::vector<std::string> Outside() {
    std::vector<std::string> outside;
    for (const std::string& path : ListTree(sandbox_.GetPath())) {
      // rfind with position 0 is a prefix test. ListTree writes a directory with a trailing slash,
      // so the target's own entry, "target/", is left out along with its contents, while a sibling
      // such as "target2/" would be reported.
      if (path.rfind("target/", 0) != 0)
        outside.push_back(path);
    }
    return outside;
  }

  base::TempDirScope sandbox_;
  base::FilePath target_;
};

TEST_F(UnzipTest, ExtractsAnInfoZipArchive) {
  ASSERT_TRUE(Unzip(TestDataPath("info_zip.zip"), target_));
  // ListTree answers in sorted order, which ElementsAre relies on. The literal for the name with
  // UTF-8 bytes is split before "e.txt" because a hex escape takes as many hex digits as follow:
  // unsplit, the "e" would become part of \x9f.
  EXPECT_THAT(ListTree(target_),
              ElementsAre("big.bin", "docs/", "docs/readme.txt", "empty/",
                          "gr\xc3\xbc\xc3\x9f"
                          "e.txt",
                          "hello.txt"));
  for (const char* name : {"big.bin", "docs/readme.txt", "hello.txt",
                           "gr\xc3\xbc\xc3\x9f"
                           "e.txt"}) {
    EXPECT_EQ(ReadTestData(std::string("tree/") + name),
              ReadFile(target_.AppendUTF8(name)))
        << name;
  }
  // The entry's recorded time must end up on the extracted file, not the time of extraction.
  base::FileInfo info;
  ASSERT_TRUE(base::GetFileInfo(target_.Append(L"hello.txt"), &info));
  base::Time expected;
  // The fields run year, month, day of week, day, hour, minute, second, millisecond, so this is 4
  // March 2021, 05:06:08 UTC. The 0 after the month is the day of week, not the day.
  ASSERT_TRUE(
      base::Time::FromUTCExploded({2021, 3, 0, 4, 5, 6, 8, 0}, &expected));
  EXPECT_EQ(expected, info.last_modified);
  EXPECT_THAT(Outside(), IsEmpty());
}

TEST_F(UnzipTest, ArchiveWithoutEntriesCreatesNothing) {
  // An archive with no entries is a success, not an error.
  EXPECT_TRUE(Unzip(TestDataPath("empty.zip"), target_));
  EXPECT_THAT(ListTree(target_), IsEmpty());
}

TEST_F(UnzipTest, ParentReferenceIsExtractedAsUp) {
  ASSERT_TRUE(Unzip(TestDataPath("traversal.zip"), target_));
  // The parent reference in the entry's name becomes an ordinary folder called "UP", so the file
  // stays below the target and the unzip still succeeds.
  EXPECT_THAT(ListTree(target_), ElementsAre("UP/", "UP/evil.txt", "good.txt"));
  EXPECT_EQ("up one\n", ReadFile(target_.Append(L"UP\\evil.txt")));
  EXPECT_THAT(Outside(), IsEmpty());
}

TEST_F(UnzipTest, UnsafeEntryStopsTheUnzipUnlessToldToGoOn) {
  base::test::ScopedLogCapture capture;
  EXPECT_FALSE(Unzip(TestDataPath("dir_dotdot.zip"), target_));
  // Entries are handled in archive order and a stop undoes nothing: first.txt precedes the unsafe
  // entry and stays, last.txt follows it and is not reached.
  EXPECT_THAT(ListTree(target_), ElementsAre("first.txt"));
  // The message gives the name after the renaming, 'dir/UP', and not the one stored in the
  // archive.
  EXPECT_EQ(1, CountLogged(capture, "Found unsafe entry 'dir/UP' in ZIP"));

  // Without this, first.txt from the first run would count as an existing file in the second. The
  // target itself goes too, so the second run also shows that Unzip makes it again.
  ASSERT_TRUE(base::DeletePathRecursively(target_));
  ZipExtractOptions options;
  options.continue_on_error = true;
  // When going on, a skipped unsafe entry does not turn the result into a failure.
  EXPECT_TRUE(
      Unzip(TestDataPath("dir_dotdot.zip"), target_, std::move(options)));
  EXPECT_THAT(ListTree(target_), ElementsAre("first.txt", "last.txt"));
}

TEST_F(UnzipTest, UnsafeEntryIsReportedEvenWhenTheFilterSkipsIt) {
  base::test::ScopedLogCapture capture;
  ZipExtractOptions options;
  // The filter turns down just the unsafe entry. The failure and the log line expected below show
  // that a filter can't be used to silence the check.
  options.filter = base::BindRepeating(
      [](const base::FilePath& path) { return path.value() != L"dir/UP"; });
  EXPECT_FALSE(
      Unzip(TestDataPath("dir_dotdot.zip"), target_, std::move(options)));
  EXPECT_EQ(1, CountLogged(capture, "Found unsafe entry"));
}

TEST_F(UnzipTest, FilterSkipsEntries) {
  // Bound into the filter as a raw pointer, so it has to outlive the unzip call.
  std::vector<std::wstring> asked;
  ZipExtractOptions options;
  options.filter = base::BindRepeating(
      [](std::vector<std::wstring>* asked, const base::FilePath& path) {
        asked->push_back(path.value());
        // Entry paths reach the filter with forward slashes, and a directory entry keeps its
        // trailing one: comparing with "empty" would not skip it.
        return path.value() != L"big.bin" && path.value() != L"empty/";
      },
      &asked);
  ASSERT_TRUE(Unzip(TestDataPath("info_zip.zip"), target_, std::move(options)));
  EXPECT_THAT(ListTree(target_), ElementsAre("docs/", "docs/readme.txt",
                                             "gr\xc3\xbc\xc3\x9f"
                                             "e.txt",
                                             "hello.txt"));
  // Four files and two directories make six questions, so the filter is asked about the entries it
  // turns down as well.
  EXPECT_EQ(6u, asked.size());
}

// Names that Windows shortens to "." or ".." or that name devices: only
// the harmless renamings are extracted, and nothing lands outside the
// target.
TEST_F(UnzipTest, NamesWindowsShortensNeverReachOutsideTheTarget) {
  base::test::ScopedLogCapture capture;
  ZipExtractOptions options;
  options.continue_on_error = true;
  EXPECT_TRUE(
      Unzip(TestDataPath("windows_reduced.zip"), target_, std::move(options)));
  EXPECT_THAT(ListTree(target_),
              ElementsAre("UP/", "UP/evil1.txt", "UP/evil2.txt", "UP/evil3.txt",
                          "safe.txt"));
  // Each refused entry is logged once. The ten here are in addition to the four files listed
  // above, which were extracted.
  EXPECT_EQ(10, CountLogged(capture, "Found unsafe entry"));
  EXPECT_THAT(Outside(), IsEmpty());

  // Without going on, the first of them stops the unzip.
  ASSERT_TRUE(base::DeletePathRecursively(target_));
  EXPECT_FALSE(Unzip(TestDataPath("windows_reduced.zip"), target_));
  // The three renamed entries come before the first refused one in the archive, and safe.txt comes
  // after it, so it is missing here.
  EXPECT_THAT(ListTree(target_), ElementsAre("UP/", "UP/evil1.txt",
                                             "UP/evil2.txt", "UP/evil3.txt"));
  EXPECT_THAT(Outside(), IsEmpty());
}

TEST_F(UnzipTest, ExistingFileIsNeitherReplacedNorAppendedTo) {
  const base::FilePath kept = target_.Append(L"hello.txt");
  // The length 4 leaves out the literal's terminating null, so the file holds exactly "mine".
  ASSERT_TRUE(base::WriteFile(
      kept,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("mine"), 4)));
  base::test::ScopedLogCapture capture;
  EXPECT_FALSE(Unzip(TestDataPath("info_zip.zip"), target_));
  // hello.txt is the archive's first entry, so its collision ends the run at once: one error is
  // logged and none of the other entries appear below.
  EXPECT_EQ(1, CountLogged(capture, "FILE_ERROR_EXISTS"));
  EXPECT_EQ("mine", ReadFile(kept));
  EXPECT_THAT(ListTree(target_), ElementsAre("hello.txt"));
}

TEST_F(UnzipTest, ChecksumMismatchFailsOnlyThatEntryWhenGoingOn) {
  // The archive holds ok.txt, the entry with the wrong checksum and after.txt, in that order. By
  // default the mismatch ends the run before after.txt.
  EXPECT_FALSE(Unzip(TestDataPath("bad_crc.zip"), target_));
  EXPECT_THAT(ListTree(target_), ElementsAre("ok.txt"));

  ASSERT_TRUE(base::DeletePathRecursively(target_));
  ZipExtractOptions options;
  options.continue_on_error = true;
  EXPECT_TRUE(Unzip(TestDataPath("bad_crc.zip"), target_, std::move(options)));
  // The path writer leaves no partial file behind.
  EXPECT_THAT(ListTree(target_), ElementsAre("after.txt", "ok.txt"));
}

// A bzip2 entry once came out as its compressed bytes and the unzip
// answered success; it fails now, and nothing of it is written.
TEST_F(UnzipTest, EntryOfAMethodItCannotDecodeFailsTheUnzip) {
  // An unsupported compression method is an error, not a reason to copy the stored bytes through.
  EXPECT_FALSE(Unzip(TestDataPath("bzip2_info_zip.zip"), target_));
  // Not even the entry's directory is made.
  EXPECT_THAT(ListTree(target_), IsEmpty());

  ASSERT_TRUE(base::DeletePathRecursively(target_));
  // Here the entry that can't be decoded lies between two readable ones, so the runs with and
  // without continue_on_error differ by last.txt.
  EXPECT_FALSE(Unzip(TestDataPath("bzip2_mixed.zip"), target_));
  EXPECT_THAT(ListTree(target_), ElementsAre("first.txt"));

  ASSERT_TRUE(base::DeletePathRecursively(target_));
  ZipExtractOptions options;
  options.continue_on_error = true;
  EXPECT_TRUE(
      Unzip(TestDataPath("bzip2_mixed.zip"), target_, std::move(options)));
  EXPECT_THAT(ListTree(target_), ElementsAre("first.txt", "last.txt"));
  // Reading the content shows that the reader found its place again after the entry it gave up on.
  EXPECT_EQ("last\n", ReadFile(target_.Append(L"last.txt")));
}

TEST_F(UnzipTest, DataShorterThanItsRecordedSizeFailsTheUnzip) {
  // Running out of data before the recorded size is a failure even though the bytes that did
  // arrive could be written. The file begun for that entry is not left behind.
  EXPECT_FALSE(Unzip(TestDataPath("short_data.zip"), target_));
  EXPECT_THAT(ListTree(target_), ElementsAre("ok.txt"));
}

TEST_F(UnzipTest, FileWriterLeavesAnEmptyFileForAFailedEntry) {
  // This overload takes a handle that the caller has opened, so the file object must stay open
  // until Unzip returns.
  base::File archive(TestDataPath("bad_crc.zip"),
                     base::File::kOpenExisting | base::File::kRead);
  ASSERT_TRUE(archive.IsValid());
  const base::FilePath dir = target_;
  ZipExtractOptions options;
  options.continue_on_error = true;
  EXPECT_TRUE(
      Unzip(archive.GetHandle(),
            base::BindRepeating(
                [](const base::FilePath& dir,
                   const base::FilePath& path) -> std::unique_ptr<EntryWriter> {
                  // The path is appended to the target without making any parent folder, and the
                  // directory callback below answers true without creating one. That works because
                  // this archive's files all lie at the top level.
                  return std::make_unique<FileEntryWriter>(base::File(
                      dir.Append(path),
                      base::File::kCreateAlways | base::File::kWrite));
                },
                dir),
            base::BindRepeating([](const base::FilePath&) { return true; }),
            std::move(options)));
  // Unlike the unzip to a path, which removes the failed file, this writer leaves bad.txt in
  // place, emptied of what had been written.
  EXPECT_THAT(ListTree(target_), ElementsAre("after.txt", "bad.txt", "ok.txt"));
  EXPECT_EQ("", ReadFile(target_.Append(L"bad.txt")));
  EXPECT_EQ("after\n", ReadFile(target_.Append(L"after.txt")));
}

TEST_F(UnzipTest, MissingWriterOrDirectoryFailsTheEntry) {
  base::test::ScopedLogCapture capture;
  MemorySource source(ReadTestData("info_zip.zip"));
  // A null writer counts as a failure of that entry. Without continue_on_error the first one,
  // hello.txt, ends the run, hence the single message below.
  EXPECT_FALSE(
      Unzip(&source, base::BindRepeating([](const base::FilePath&) {
        return std::unique_ptr<EntryWriter>();
      }),
            base::BindRepeating([](const base::FilePath&) { return true; })));
  EXPECT_EQ(1,
            CountLogged(capture, "Cannot extract file 'hello.txt' from ZIP"));

  // The capture gathers lines for as long as it lives, so it is emptied before the second half
  // counts its own.
  capture.lines.clear();
  MemorySource again(ReadTestData("info_zip.zip"));
  std::vector<std::wstring> written;
  ZipExtractOptions options;
  options.continue_on_error = true;
  EXPECT_TRUE(
      Unzip(&again,
            base::BindRepeating(
                [](std::vector<std::wstring>* written,
                   const base::FilePath& path) -> std::unique_ptr<EntryWriter> {
                  written->push_back(path.value());
                  return std::make_unique<MemoryWriter>();
                },
                &written),
            base::BindRepeating([](const base::FilePath&) { return false; }),
            std::move(options)));
  // The two directory entries fail, yet a writer is still requested for all four files,
  // docs/readme.txt among them.
  EXPECT_EQ(2, CountLogged(capture, "Cannot create directory"));
  EXPECT_EQ(4u, written.size());
}

TEST_F(UnzipTest, DamagedCentralDirectoryFailsEvenWhenGoingOn) {
  std::string archive = ReadTestData("info_zip.zip");
  // Spoil the signature of the third central-directory record.
  size_t at = archive.find("PK\x01\x02");
  at = archive.find("PK\x01\x02", at + 1);
  at = archive.find("PK\x01\x02", at + 1);
  ASSERT_NE(std::string::npos, at);
  // The signature is the bytes P, K, 1, 2. Offset 2 replaces the 1, so the record is no longer
  // recognised.
  archive[at + 2] = 'X';
  MemorySource source(archive);
  std::vector<std::wstring> written;
  ZipExtractOptions options;
  options.continue_on_error = true;
  // continue_on_error covers failures of single entries. With a broken directory there is no next
  // entry to go on to, so the run fails regardless.
  EXPECT_FALSE(
      Unzip(&source,
            base::BindRepeating(
                [](std::vector<std::wstring>* written,
                   const base::FilePath& path) -> std::unique_ptr<EntryWriter> {
                  written->push_back(path.value());
                  return std::make_unique<MemoryWriter>();
                },
                &written),
            base::BindRepeating([](const base::FilePath&) { return true; }),
            std::move(options)));
  // What came before the damage was extracted.
  EXPECT_THAT(written, ElementsAre(L"hello.txt"));
}

TEST_F(UnzipTest, OpenFailuresAreReported) {
  base::test::ScopedLogCapture capture;
  EXPECT_FALSE(Unzip(target_.Append(L"missing.zip"), target_));
  // The capture is not cleared between the three cases. The counts stay apart because each looks
  // for a different message.
  EXPECT_EQ(1, CountLogged(capture, "FILE_ERROR_NOT_FOUND"));

  MemorySource source(ReadTestData("text.txt"));
  EXPECT_FALSE(
      Unzip(&source, base::BindRepeating([](const base::FilePath&) {
        return std::unique_ptr<EntryWriter>();
      }),
            base::BindRepeating([](const base::FilePath&) { return true; })));
  EXPECT_EQ(1, CountLogged(capture, "Cannot open ZIP from reader delegate"));

  EXPECT_FALSE(Unzip(TestDataPath("text.txt"), target_));
  // The searched text stops after "handle " so that what follows it in the message doesn't matter,
  // and at least one such line is enough.
  EXPECT_LE(1, CountLogged(capture, "Cannot open ZIP from file handle "));
}

TEST_F(UnzipTest, ProgressAddsUpToTheExtractedBytes) {
  uint64_t total = 0;
  int reports = 0;
  ZipExtractOptions options;
  // The callback receives the bytes added since the last report, not a running total, which is why
  // they are summed.
  options.progress = base::BindRepeating(
      [](uint64_t* total, int* reports, uint64_t n) {
        *total += n;
        ++*reports;
      },
      &total, &reports);
  ASSERT_TRUE(Unzip(TestDataPath("info_zip.zip"), target_, std::move(options)));
  // The sizes of the four files, 25173 bytes together.
  EXPECT_EQ(12u + 4668u + 20480u + 13u, total);
  // At least the final report of each of the four files.
  EXPECT_LE(4, reports);
}

TEST_F(UnzipTest, EncodingReachesTheReader) {
  ZipExtractOptions sjis;
  sjis.encoding = "Shift_JIS";
  ASSERT_TRUE(Unzip(TestDataPath("shift_jis.zip"), target_, std::move(sjis)));
  // The name is stored in Shift_JIS bytes. Finding the file under its Unicode name shows that the
  // encoding option was used to decode it.
  EXPECT_EQ("sjis\n", ReadFile(target_.Append(L"\u65e5\u672c\u8a9e.txt")));
}

TEST_F(UnzipTest, EncryptedArchivesExtractWithTheirPasswordOnly) {
  for (const char* fixture : {"zipcrypto.zip", "aes.zip"}) {
    SCOPED_TRACE(fixture);
    ZipExtractOptions wrong;
    wrong.password = "wrong";
    EXPECT_FALSE(Unzip(TestDataPath(fixture), target_, std::move(wrong)));
    // A wrong password must not leave an empty or garbled hello.txt behind.
    EXPECT_THAT(ListTree(target_), IsEmpty());

    ZipExtractOptions options;
    options.password = "secret";
    ASSERT_TRUE(Unzip(TestDataPath(fixture), target_, std::move(options)));
    EXPECT_EQ("Hello, zip!\n", ReadFile(target_.Append(L"hello.txt")));
    // The next fixture extracts the same name and first expects an empty target, so the file has
    // to go.
    ASSERT_TRUE(base::DeleteFile(target_.Append(L"hello.txt")));
  }
}

}  // namespace
}  // namespace zip
