/*
 * Exercises File on real files: how open flags decide the outcome, how reads, writes, locks and
 * deletion behave, and how Windows error codes become File::Error values. Fixture tests get a
 * temporary directory and open short names inside it. Where two processes matter, a child opens or
 * locks the file first and signals that it is ready; the test then tries its own access, releases
 * the child and waits for it to exit. Checks that Wine cannot meet come after SKIP_UNDER_WINE, so
 * what stands before them still runs there. The last test captures trace events and compares them
 * with the operations made.
 */
#include "base/files/file.h"

#include <windows.h>

#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/files/test/child_process.h"
#include "base/test/check_death.h"
#include "base/test/scoped_trace_capture.h"
#include "base/test/wine.h"
#include "base/trace_event/trace_event.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// The span points into the caller's text and copies nothing, so that text must outlive it; the
// string literals passed here do. The terminating NUL is not part of the view: Bytes("old") has 3
// bytes.
std::span<const uint8_t> Bytes(std::string_view text) {
  return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Uses EXPECT because the ASSERT macros return without a value and so do not compile in a function
// that returns a string. After a failed read the caller's comparison still runs.
std::string ReadAll(const FilePath& path) {
  std::string contents;
  EXPECT_TRUE(ReadFileContents(path, &contents));
  return contents;
}

class FileTest : public testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so no test goes on without its
  // directory.
  void SetUp() override { ASSERT_TRUE(temp_dir_.CreateUniqueTempDir()); }

  // Only joins the text; the file need not exist and is not created.
  FilePath Path(const wchar_t* name) const {
    return temp_dir_.GetPath().Append(name);
  }

  // A fixture member outlives the local File objects of a test body, so their handles are closed
  // before this is destroyed.
  TempDirScope temp_dir_;
};

TEST(FileErrorTest, NamesEveryError) {
  const struct {
    File::Error error;
    const char* name;
  } kCases[] = {
      {File::FILE_OK, "FILE_OK"},
      {File::FILE_ERROR_FAILED, "FILE_ERROR_FAILED"},
      {File::FILE_ERROR_IN_USE, "FILE_ERROR_IN_USE"},
      {File::FILE_ERROR_EXISTS, "FILE_ERROR_EXISTS"},
      {File::FILE_ERROR_NOT_FOUND, "FILE_ERROR_NOT_FOUND"},
      {File::FILE_ERROR_ACCESS_DENIED, "FILE_ERROR_ACCESS_DENIED"},
      {File::FILE_ERROR_TOO_MANY_OPENED, "FILE_ERROR_TOO_MANY_OPENED"},
      {File::FILE_ERROR_NO_MEMORY, "FILE_ERROR_NO_MEMORY"},
      {File::FILE_ERROR_NO_SPACE, "FILE_ERROR_NO_SPACE"},
      {File::FILE_ERROR_NOT_A_DIRECTORY, "FILE_ERROR_NOT_A_DIRECTORY"},
      {File::FILE_ERROR_INVALID_OPERATION, "FILE_ERROR_INVALID_OPERATION"},
      {File::FILE_ERROR_SECURITY, "FILE_ERROR_SECURITY"},
      {File::FILE_ERROR_ABORT, "FILE_ERROR_ABORT"},
      {File::FILE_ERROR_NOT_A_FILE, "FILE_ERROR_NOT_A_FILE"},
      {File::FILE_ERROR_NOT_EMPTY, "FILE_ERROR_NOT_EMPTY"},
      {File::FILE_ERROR_INVALID_URL, "FILE_ERROR_INVALID_URL"},
      {File::FILE_ERROR_IO, "FILE_ERROR_IO"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.name, File::ErrorToString(c.error));
  }
}

TEST(FileErrorDeathTest, NamingAnUnknownErrorIsFatal) {
  // The casts make values without a name, one on each side of the named range. Asking for their
  // names ends the process and does not return a substitute.
  EXPECT_CHECK_DEATH(File::ErrorToString(static_cast<File::Error>(-17)));
  EXPECT_CHECK_DEATH(File::ErrorToString(static_cast<File::Error>(1)));
}

TEST(FileErrorTest, ConvertsWindowsErrors) {
  // Many codes fold into one error, so the Windows code cannot be won back from it. A sharing
  // violation means in use, but a lock violation means access denied, which the lock tests further
  // down rely on. ERROR_SUCCESS becomes FILE_ERROR_FAILED: the conversion is meant for a call that
  // has already failed and does not yield FILE_OK here.
  const struct {
    DWORD windows_error;
    File::Error error;
  } kCases[] = {
      {ERROR_FILE_NOT_FOUND, File::FILE_ERROR_NOT_FOUND},
      {ERROR_PATH_NOT_FOUND, File::FILE_ERROR_NOT_FOUND},
      {ERROR_TOO_MANY_OPEN_FILES, File::FILE_ERROR_TOO_MANY_OPENED},
      {ERROR_ACCESS_DENIED, File::FILE_ERROR_ACCESS_DENIED},
      {ERROR_LOCK_VIOLATION, File::FILE_ERROR_ACCESS_DENIED},
      {ERROR_NOT_ENOUGH_MEMORY, File::FILE_ERROR_NO_MEMORY},
      {ERROR_OUTOFMEMORY, File::FILE_ERROR_NO_MEMORY},
      {ERROR_NOT_READY, File::FILE_ERROR_IO},
      {ERROR_SECTOR_NOT_FOUND, File::FILE_ERROR_IO},
      {ERROR_GEN_FAILURE, File::FILE_ERROR_IO},
      {ERROR_DEV_NOT_EXIST, File::FILE_ERROR_IO},
      {ERROR_IO_DEVICE, File::FILE_ERROR_IO},
      {ERROR_DISK_OPERATION_FAILED, File::FILE_ERROR_IO},
      {ERROR_FILE_CORRUPT, File::FILE_ERROR_IO},
      {ERROR_DISK_CORRUPT, File::FILE_ERROR_IO},
      {ERROR_SHARING_VIOLATION, File::FILE_ERROR_IN_USE},
      {ERROR_UNABLE_TO_REMOVE_REPLACED, File::FILE_ERROR_IN_USE},
      {ERROR_UNABLE_TO_MOVE_REPLACEMENT, File::FILE_ERROR_IN_USE},
      {ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, File::FILE_ERROR_IN_USE},
      {ERROR_HANDLE_DISK_FULL, File::FILE_ERROR_NO_SPACE},
      {ERROR_DISK_FULL, File::FILE_ERROR_NO_SPACE},
      {314, File::FILE_ERROR_NO_SPACE},  // ERROR_DISK_RESOURCES_EXHAUSTED
      {ERROR_FILE_EXISTS, File::FILE_ERROR_EXISTS},
      {ERROR_ALREADY_EXISTS, File::FILE_ERROR_EXISTS},
      {ERROR_USER_MAPPED_FILE, File::FILE_ERROR_INVALID_OPERATION},
      {ERROR_SUCCESS, File::FILE_ERROR_FAILED},
      {ERROR_INVALID_PARAMETER, File::FILE_ERROR_FAILED},
      {ERROR_BAD_PATHNAME, File::FILE_ERROR_FAILED},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.error, File::OSErrorToFileError(c.windows_error))
        << c.windows_error;
  }
}

TEST(FileErrorTest, LastFileErrorConvertsTheThreadsLastError) {
  ::SetLastError(ERROR_SHARING_VIOLATION);
  // The last error belongs to the thread and nearly any system call may overwrite it, so nothing
  // should come between setting it and this call.
  EXPECT_EQ(File::FILE_ERROR_IN_USE, File::GetLastFileError());
}

TEST(FileConstructionTest, DefaultAndErrorFilesHoldNoFile) {
  // An empty File reports a failure and not FILE_OK, although no open was tried.
  File file;
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(File::FILE_ERROR_FAILED, file.error_details());
  EXPECT_FALSE(file.created());
  EXPECT_FALSE(file.async());

  File error_file(File::FILE_ERROR_NOT_FOUND);
  EXPECT_FALSE(error_file.IsValid());
  EXPECT_EQ(File::FILE_ERROR_NOT_FOUND, error_file.error_details());
}

TEST_F(FileTest, FileFromAHandleReportsOk) {
  HANDLE handle = ::CreateFileW(Path(L"h").value().c_str(), GENERIC_WRITE, 0,
                                nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, handle);
  // The File takes over the handle, which is why the test does not close it.
  File file(handle);
  EXPECT_TRUE(file.IsValid());
  EXPECT_EQ(File::FILE_OK, file.error_details());
  EXPECT_EQ(handle, file.GetHandle());
  // The handle did come from CREATE_NEW, but File did not do the opening and has no way to know
  // that.
  EXPECT_FALSE(file.created());
}

TEST_F(FileTest, RefusesPathsThatReferToAParentWithoutTouchingTheDisk) {
  ::SetLastError(ERROR_SUCCESS);
  // The last error was cleared just before, so the ERROR_ACCESS_DENIED read below must come from
  // this constructor. It sets both its own error and the thread's, so callers that look at either
  // see the refusal.
  File file(FilePath(L"C:\\dir\\..\\x"), File::kOpenExisting | File::kRead);
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(File::FILE_ERROR_ACCESS_DENIED, file.error_details());
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), ::GetLastError());
}

TEST_F(FileTest, OpenDispositionsSetCreatedAndErrors) {
  // Each row gives the disposition alone; the loop adds read and write access. `created` does not
  // mean that the file was missing before: create always reports it for a file that it replaces as
  // well.
  const struct {
    const char* name;
    bool exists_before;
    uint32_t flags;
    bool valid;
    bool created;
    File::Error error;
  } kCases[] = {
      {"open existing, missing", false, File::kOpenExisting, false, false,
       File::FILE_ERROR_NOT_FOUND},
      {"open existing, present", true, File::kOpenExisting, true, false,
       File::FILE_OK},
      {"create new, missing", false, File::kCreateNew, true, true,
       File::FILE_OK},
      {"create new, present", true, File::kCreateNew, false, false,
       File::FILE_ERROR_EXISTS},
      {"open always, missing", false, File::kOpenAlways, true, true,
       File::FILE_OK},
      {"open always, present", true, File::kOpenAlways, true, false,
       File::FILE_OK},
      {"create always, missing", false, File::kCreateAlways, true, true,
       File::FILE_OK},
      {"create always, present", true, File::kCreateAlways, true, true,
       File::FILE_OK},
      {"truncated wins over open always, missing", false,
       File::kOpenTruncated | File::kOpenAlways, false, false,
       File::FILE_ERROR_NOT_FOUND},
      // With kOpenAlways the open counts as a creation unless the system
      // reports that the file already existed, which it does only for
      // OPEN_ALWAYS itself.
      {"truncated wins over open always, present", true,
       File::kOpenTruncated | File::kOpenAlways, true, true, File::FILE_OK},
  };
  int index = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh name, f0, f1 and so on. With a shared name, a file made by one row
    // would be present for the next row that expects it to be missing.
    FilePath path = Path((L"f" + std::to_wstring(index++)).c_str());
    if (c.exists_before) {
      ASSERT_TRUE(WriteFile(path, Bytes("old")));
    }
    // Write access is needed by the truncating rows, as Windows refuses to truncate a file that is
    // opened without it.
    File file(path, c.flags | File::kRead | File::kWrite);
    EXPECT_EQ(c.valid, file.IsValid());
    EXPECT_EQ(c.created, file.created());
    EXPECT_EQ(c.error, file.error_details());
    // The present file held the 3 bytes of "old", so a length of 0 proves that the open emptied
    // it.
    if (c.valid && (c.flags & (File::kOpenTruncated | File::kCreateAlways))) {
      EXPECT_EQ(0, file.GetLength());
    }
  }
}

TEST(FileDeathTest, FlagsWithoutADispositionAreFatal) {
  // kRead says how the file is used but not whether it must exist or may be created, and File does
  // not choose a default.
  EXPECT_CHECK_DEATH(File(FilePath(L"C:\\x"), File::kRead));
}

TEST(FileDeathTest, ExecuteWithNoExecuteIsFatal) {
  // The two flags contradict each other, and this is caught as a programming error, not reported
  // through error_details().
  EXPECT_CHECK_DEATH(File(FilePath(L"C:\\x"),
                    File::kOpenAlways | File::kExecute | File::kNoExecute));
}

TEST_F(FileTest, AppendWritesOnlyAtTheEnd) {
  FilePath path = Path(L"append");
  ASSERT_TRUE(WriteFile(path, Bytes("abc")));
  // A newly opened file stands at position 0, where a plain write would turn abc into def. With
  // kAppend the bytes go to the end although kWrite is given too.
  File file(path, File::kOpenExisting | File::kWrite | File::kAppend);
  ASSERT_TRUE(file.IsValid());
  EXPECT_EQ(3, file.WriteAtCurrentPos("def", 3));
  file.Close();
  EXPECT_EQ("abcdef", ReadAll(path));

  // Append-only access cannot read.
  File append_only(path, File::kOpenExisting | File::kAppend);
  ASSERT_TRUE(append_only.IsValid());
  char buffer[4];
  EXPECT_EQ(-1, append_only.Read(0, buffer, 3));
}

TEST_F(FileTest, ReadsAndWritesByPositionAndAtTheCurrentPosition) {
  File file(Path(L"rw"), File::kCreateNew | File::kRead | File::kWrite);
  ASSERT_TRUE(file.IsValid());
  EXPECT_EQ(5, file.Write(0, "hello", 5));
  // Writing at 10 after five bytes leaves a gap from 5 to 9, and the length becomes 10 + 3 = 13.
  EXPECT_EQ(3, file.Write(10, "end", 3));
  EXPECT_EQ(13, file.GetLength());

  char buffer[16] = {};
  EXPECT_EQ(5, file.Read(0, buffer, 5));
  EXPECT_EQ("hello", std::string(buffer, 5));
  // The gap reads as zeros.
  EXPECT_EQ(5, file.Read(5, buffer, 5));
  EXPECT_EQ(std::string(5, '\0'), std::string(buffer, 5));

  // The positioned calls above may have moved the file position, so it is set anew. From 2,
  // reading three bytes leads to 5, which the seek by 0 from the current position reports without
  // moving.
  EXPECT_EQ(2, file.Seek(File::kFromBegin, 2));
  EXPECT_EQ(3, file.ReadAtCurrentPos(buffer, 3));
  EXPECT_EQ("llo", std::string(buffer, 3));
  EXPECT_EQ(5, file.Seek(File::kFromCurrent, 0));
  EXPECT_EQ(2, file.WriteAtCurrentPos("XY", 2));
  // The two bytes written at 5 lie inside the file, so the length is still 13 and two before the
  // end is 11.
  EXPECT_EQ(11, file.Seek(File::kFromEnd, -2));
}

TEST_F(FileTest, ReadingBeyondTheEndGivesZeroAndNegativeArgumentsFail) {
  File file(Path(L"short"), File::kCreateNew | File::kRead | File::kWrite);
  ASSERT_TRUE(file.IsValid());
  ASSERT_EQ(3, file.Write(0, "abc", 3));
  char buffer[8] = {};
  // 0 means the end of the file and -1 a failure, so a caller that loops until 0 must check for -1
  // as well.
  EXPECT_EQ(0, file.Read(100, buffer, 4));
  EXPECT_EQ(-1, file.Read(-1, buffer, 4));
  EXPECT_EQ(-1, file.Read(0, buffer, -1));
  EXPECT_EQ(-1, file.Write(-1, buffer, 1));
  EXPECT_EQ(-1, file.WriteAtCurrentPos(buffer, -1));
  EXPECT_EQ(-1, file.ReadAtCurrentPos(buffer, -1));
}

TEST_F(FileTest, SpanFormsReportCountsAndCompleteness) {
  File file(Path(L"span"), File::kCreateNew | File::kRead | File::kWrite);
  ASSERT_TRUE(file.IsValid());
  EXPECT_TRUE(file.WriteAndCheck(0, Bytes("0123456789")));
  // A positioned write on a synchronous handle moves the file position too.
  EXPECT_TRUE(file.WriteAtCurrentPosAndCheck(Bytes("ab")));
  std::vector<uint8_t> buffer(20);
  // Ten bytes at 0 and two more at the position they left make 12. The buffer has room for 20, and
  // a short read is still a success that returns its count.
  std::optional<size_t> read = file.Read(0, buffer);
  ASSERT_TRUE(read);
  EXPECT_EQ(12u, *read);
  EXPECT_EQ("0123456789ab",
            std::string(reinterpret_cast<char*>(buffer.data()), 12));
  // An optional holding 0 is the end of the file; an empty optional is a failure. Testing the
  // optional alone does not tell whether bytes arrived.
  EXPECT_EQ(std::optional<size_t>(0), file.Read(50, buffer));
  EXPECT_EQ(std::nullopt, file.Read(-5, buffer));

  // Opens the same file while the first handle is still open, which works because neither open
  // asks for exclusive access.
  File read_only(Path(L"span"), File::kOpenExisting | File::kRead);
  EXPECT_EQ(std::nullopt, read_only.Write(0, Bytes("x")));
  EXPECT_FALSE(read_only.WriteAndCheck(0, Bytes("x")));
}

TEST_F(FileTest, SetLengthKeepsThePosition) {
  File file(Path(L"len"), File::kCreateNew | File::kRead | File::kWrite);
  ASSERT_TRUE(file.IsValid());
  ASSERT_EQ(10, file.Write(0, "0123456789", 10));
  // Position 8 is the marker that both length changes have to preserve, once when growing to 100
  // and once when cutting to 5.
  ASSERT_EQ(8, file.Seek(File::kFromBegin, 8));

  EXPECT_TRUE(file.SetLength(100));
  EXPECT_EQ(100, file.GetLength());
  EXPECT_EQ(8, file.Seek(File::kFromCurrent, 0));
  char buffer[4] = {1, 1, 1, 1};
  // Bytes gained by growing the file read as zeros; the buffer starts as ones so that an untouched
  // buffer would show. This read also moves the position to 54, hence the seek back to 8 after it.
  EXPECT_EQ(4, file.Read(50, buffer, 4));
  EXPECT_EQ(std::string(4, '\0'), std::string(buffer, 4));
  ASSERT_EQ(8, file.Seek(File::kFromBegin, 8));

  // Cutting below the position leaves the position beyond the end.
  EXPECT_TRUE(file.SetLength(5));
  EXPECT_EQ(5, file.GetLength());
  EXPECT_EQ(8, file.Seek(File::kFromCurrent, 0));
}

TEST_F(FileTest, GetInfoAndSetTimes) {
  File file(Path(L"info"), File::kCreateNew | File::kRead | File::kWrite |
                               File::kWriteAttributes);
  ASSERT_TRUE(file.IsValid());
  // The write comes before SetTimes because writing afterwards could replace the modification time
  // that was just set.
  ASSERT_EQ(7, file.Write(0, "content", 7));
  // Whole seconds survive every file system's time resolution.
  Time accessed = Time::UnixEpoch() + Seconds(1000000000);
  // Differs from the access time, so that swapping the two would be noticed.
  Time modified = Time::UnixEpoch() + Seconds(1200000000);
  EXPECT_TRUE(file.SetTimes(accessed, modified));

  FileInfo info;
  ASSERT_TRUE(file.GetInfo(&info));
  EXPECT_EQ(7, info.size);
  EXPECT_FALSE(info.is_directory);
  EXPECT_FALSE(info.is_symbolic_link);
  EXPECT_EQ(modified, info.last_modified);
  EXPECT_EQ(accessed, info.last_accessed);
  // SetTimes does not take a creation time, so all that can be expected is that there is one.
  EXPECT_FALSE(info.creation_time.is_null());
}

TEST_F(FileTest, DirectoriesOpenWithBackupSemantics) {
  // Windows opens a directory through CreateFileW only with backup semantics; without the flag the
  // open fails.
  File dir(temp_dir_.GetPath(),
           File::kOpenExisting | File::kRead | File::kBackupSemantics);
  ASSERT_TRUE(dir.IsValid());
  FileInfo info;
  ASSERT_TRUE(dir.GetInfo(&info));
  EXPECT_TRUE(info.is_directory);
}

TEST_F(FileTest, MovesAndTakesTheHandle) {
  // kAsync and kCreateNew give this File two marks that differ from an empty one, so the checks
  // below can show that they move along with the handle.
  File file(Path(L"move"), File::kCreateNew | File::kWrite | File::kAsync);
  ASSERT_TRUE(file.IsValid());
  EXPECT_TRUE(file.async());
  HANDLE handle = file.GetHandle();
  File moved(std::move(file));
  // Reads the moved-from object on purpose: it must have given up the handle, or both objects
  // would close the same one.
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(handle, moved.GetHandle());
  EXPECT_TRUE(moved.async());
  EXPECT_TRUE(moved.created());

  File target(Path(L"other"), File::kCreateNew | File::kWrite);
  // The target holds another open file at this point, so this covers assignment over a live handle
  // and not just into an empty File.
  target = std::move(moved);
  EXPECT_EQ(handle, target.GetHandle());

  // Ownership passes to the caller, who must now close the handle. That CloseHandle succeeds shows
  // that the File did not close it while letting go.
  HANDLE taken = target.TakeHandle();
  EXPECT_EQ(handle, taken);
  EXPECT_FALSE(target.IsValid());
  EXPECT_TRUE(::CloseHandle(taken));
}

TEST_F(FileTest, DuplicateSharesTheFile) {
  File file(Path(L"dup"), File::kCreateNew | File::kRead | File::kWrite);
  ASSERT_TRUE(file.IsValid());
  // The copy has its own handle to the same open file, so each must be closed, and bytes written
  // through one are read through the other. It reports created() as false although the original
  // made the file.
  File duplicate = file.Duplicate();
  ASSERT_TRUE(duplicate.IsValid());
  EXPECT_NE(file.GetHandle(), duplicate.GetHandle());
  EXPECT_EQ(File::FILE_OK, duplicate.error_details());
  EXPECT_FALSE(duplicate.created());
  EXPECT_EQ(4, duplicate.Write(0, "data", 4));
  char buffer[4];
  EXPECT_EQ(4, file.Read(0, buffer, 4));
  EXPECT_EQ("data", std::string(buffer, 4));

  file.Close();
  // Duplicating a closed File gives an empty one with FILE_ERROR_FAILED; the success recorded by
  // the original is not copied.
  File closed_duplicate = file.Duplicate();
  EXPECT_FALSE(closed_duplicate.IsValid());
  EXPECT_EQ(File::FILE_ERROR_FAILED, closed_duplicate.error_details());
}

TEST_F(FileTest, DeleteOnCloseRemovesTheFileWithItsLastHandle) {
  FilePath path = Path(L"doomed");
  // kCanDeleteOnClose asks for the delete access that DeleteOnClose needs; by itself it does not
  // delete anything.
  File file(path, File::kCreateNew | File::kWrite | File::kCanDeleteOnClose);
  ASSERT_TRUE(file.IsValid());
  // The mark can be set and taken back while the file is open, and the last call decides. The file
  // is looked for only after Close, when the mark takes effect.
  EXPECT_TRUE(file.DeleteOnClose(true));
  EXPECT_TRUE(file.DeleteOnClose(false));
  EXPECT_TRUE(file.DeleteOnClose(true));
  file.Close();
  EXPECT_FALSE(PathExists(path));

  // Without delete access the mark is refused.
  File plain(Path(L"kept"), File::kCreateNew | File::kWrite);
  ASSERT_TRUE(plain.IsValid());
  EXPECT_FALSE(plain.DeleteOnClose(true));
}

TEST_F(FileTest, DeleteOnCloseFlagRemovesTheFile) {
  FilePath path = Path(L"flagged");
  {
    // Here the open flag alone asks for the deletion, with no call to DeleteOnClose. The file
    // exists under its name inside the block and is gone once the destructor has closed the
    // handle.
    File file(path, File::kCreateNew | File::kWrite | File::kDeleteOnClose |
                        File::kCanDeleteOnClose);
    ASSERT_TRUE(file.IsValid());
    EXPECT_TRUE(PathExists(path));
  }
  EXPECT_FALSE(PathExists(path));
}

TEST_F(FileTest, TemporaryAndHiddenSetAttributes) {
  FilePath path = Path(L"attrs");
  File file(path,
            File::kCreateNew | File::kWrite | File::kTemporary | File::kHidden);
  ASSERT_TRUE(file.IsValid());
  // The attributes are read by path, so they are those the file system holds and not what File
  // remembers. Single bits are tested since the system may set others, such as the archive bit.
  DWORD attributes = ::GetFileAttributesW(path.value().c_str());
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_HIDDEN);
  SKIP_UNDER_WINE("the temporary attribute is not kept");
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_TEMPORARY);
}

TEST_F(FileTest, FlushSucceedsOnAWritableFile) {
  // Windows flushes a file only through a handle with write access, so kWrite is needed even when
  // nothing is pending.
  File file(Path(L"flush"), File::kCreateNew | File::kWrite);
  ASSERT_TRUE(file.IsValid());
  ASSERT_EQ(1, file.Write(0, "x", 1));
  EXPECT_TRUE(file.Flush());
}

TEST_F(FileTest, CloseKeepsTheOpenRecord) {
  File file(Path(L"close"), File::kCreateNew | File::kWrite);
  ASSERT_TRUE(file.IsValid());
  // Only the handle goes. created() and error_details() go on describing the open, so IsValid() is
  // the call that tells whether a file is still held.
  file.Close();
  EXPECT_FALSE(file.IsValid());
  EXPECT_TRUE(file.created());
  EXPECT_EQ(File::FILE_OK, file.error_details());
  // Closing again must be harmless, as the destructor also runs on a File that was closed by hand.
  file.Close();
}

TEST_F(FileTest, LocksExcludeAHandleInTheSameProcess) {
  FilePath path = Path(L"lock");
  ASSERT_TRUE(WriteFile(path, Bytes("locked")));
  // Locks belong to the handle and not to the process, so two File objects in one process can
  // stand in each other's way. An exclusive lock keeps out even a shared one; once it is released,
  // both handles hold shared locks together.
  File first(path, File::kOpenExisting | File::kRead | File::kWrite);
  File second(path, File::kOpenExisting | File::kRead | File::kWrite);
  ASSERT_TRUE(first.IsValid());
  ASSERT_TRUE(second.IsValid());

  EXPECT_EQ(File::FILE_OK, first.Lock(File::LockMode::kExclusive));
  EXPECT_EQ(File::FILE_ERROR_ACCESS_DENIED,
            second.Lock(File::LockMode::kShared));
  EXPECT_EQ(File::FILE_OK, first.Unlock());
  EXPECT_EQ(File::FILE_OK, second.Lock(File::LockMode::kShared));
  EXPECT_EQ(File::FILE_OK, first.Lock(File::LockMode::kShared));
  // Another handle's shared lock keeps out an exclusive one.
  EXPECT_EQ(File::FILE_ERROR_ACCESS_DENIED,
            first.Lock(File::LockMode::kExclusive));
  // Unlocking what is not locked fails.
  File third(path, File::kOpenExisting | File::kRead);
  // Only failure is required here; which error comes back is left open.
  EXPECT_NE(File::FILE_OK, third.Unlock());
}

TEST(FileDeathTest, AnUnknownLockModeIsFatal) {
  // The FileDeathTest suite has no fixture, and googletest does not allow TEST and TEST_F in one
  // suite, so this test makes its own directory.
  TempDirScope dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  File file(dir.GetPath().Append(L"f"), File::kCreateNew | File::kWrite);
  ASSERT_TRUE(file.IsValid());
  // The cast gives a value that is neither kShared nor kExclusive. The file is valid, so the mode
  // alone causes the fatal check.
  EXPECT_CHECK_DEATH(file.Lock(static_cast<File::LockMode>(2)));
}

TEST_F(FileTest, ALockInAnotherProcessFailsAtOnceWithLockViolation) {
  FilePath path = Path(L"shared-lock");
  ASSERT_TRUE(WriteFile(path, Bytes("locked by the child")));
  test::FilesTestChild child;
  // The third argument picks the child's lock: 1 for exclusive, and 0 for shared in the test of
  // coexisting locks.
  ASSERT_TRUE(child.Start({L"lock", path.value(), L"1"}));
  // Without this wait the test could try its own lock before the child has one, and would get it.
  ASSERT_TRUE(child.WaitUntilReady());

  File file(path, File::kOpenExisting | File::kRead | File::kWrite);
  ASSERT_TRUE(file.IsValid());
  // The child lets go only further down, so a Lock that waited for its turn would hang here. It
  // has to fail at once, leaving the Windows code for the next check.
  EXPECT_EQ(File::FILE_ERROR_ACCESS_DENIED,
            file.Lock(File::LockMode::kExclusive));
  EXPECT_EQ(static_cast<DWORD>(ERROR_LOCK_VIOLATION), ::GetLastError());
  EXPECT_EQ(File::FILE_ERROR_ACCESS_DENIED, file.Lock(File::LockMode::kShared));

  child.Release();
  EXPECT_EQ(0, child.WaitForExit());
  // The lock goes with the process.
  EXPECT_EQ(File::FILE_OK, file.Lock(File::LockMode::kExclusive));
  EXPECT_EQ(File::FILE_OK, file.Unlock());
}

TEST_F(FileTest, AnExclusiveLockInAnotherProcessRefusesReads) {
  FilePath path = Path(L"read-lock");
  ASSERT_TRUE(WriteFile(path, Bytes("locked by the child")));
  test::FilesTestChild child;
  ASSERT_TRUE(child.Start({L"lock", path.value(), L"1"}));
  ASSERT_TRUE(child.WaitUntilReady());
  // A byte-range lock does not prevent opening the file; it acts on the reads and writes made
  // afterwards.
  File file(path, File::kOpenExisting | File::kRead);
  ASSERT_TRUE(file.IsValid());
  char buffer[4];
  // The result and the last error are stored first, because releasing the child makes other calls
  // that may change the error. The child is also finished before the skip, so leaving the test
  // early under Wine does not abandon it.
  const int read = file.Read(0, buffer, 4);
  const DWORD read_error = ::GetLastError();
  child.Release();
  EXPECT_EQ(0, child.WaitForExit());
  SKIP_UNDER_WINE("byte-range locks do not hold off reads and writes");
  EXPECT_EQ(-1, read);
  EXPECT_EQ(static_cast<DWORD>(ERROR_LOCK_VIOLATION), read_error);
}

TEST_F(FileTest, SharedLocksInTwoProcessesCoexist) {
  FilePath path = Path(L"two-shared");
  ASSERT_TRUE(WriteFile(path, Bytes("shared")));
  test::FilesTestChild child;
  ASSERT_TRUE(child.Start({L"lock", path.value(), L"0"}));
  ASSERT_TRUE(child.WaitUntilReady());
  File file(path, File::kOpenExisting | File::kRead | File::kWrite);
  ASSERT_TRUE(file.IsValid());
  EXPECT_EQ(File::FILE_OK, file.Lock(File::LockMode::kShared));
  // The test gives up its own lock first, so the refused exclusive lock that follows can only be
  // due to the child's shared one.
  EXPECT_EQ(File::FILE_OK, file.Unlock());
  EXPECT_EQ(File::FILE_ERROR_ACCESS_DENIED,
            file.Lock(File::LockMode::kExclusive));
  child.Release();
  EXPECT_EQ(0, child.WaitForExit());
}

// Share modes across processes: what the child holds decides what opens
// here.
TEST_F(FileTest, ShareModesAcrossProcesses) {
  // The check works in both directions: an open fails when the child denies the access asked for,
  // or when this side denies an access that the child already has. Reading and writing are shared
  // unless an exclusive flag is given, whereas deleting is shared only with kShareDelete.
  const struct {
    const char* name;
    uint32_t child_flags;
    uint32_t flags;
    bool opens;
  } kCases[] = {
      {"shared read, read", File::kRead, File::kRead, true},
      {"shared read and write, write", File::kRead, File::kWrite, true},
      {"exclusive read, read", File::kRead | File::kExclusiveRead, File::kRead,
       false},
      {"exclusive read, write", File::kRead | File::kExclusiveRead,
       File::kWrite, true},
      {"exclusive write, write", File::kRead | File::kExclusiveWrite,
       File::kWrite, false},
      {"exclusive write, read", File::kRead | File::kExclusiveWrite,
       File::kRead, true},
      {"child writes, we deny writers", File::kWrite,
       File::kRead | File::kExclusiveWrite, false},
      {"no delete sharing, delete access", File::kRead,
       File::kRead | File::kCanDeleteOnClose, false},
      {"delete sharing, delete access", File::kRead | File::kShareDelete,
       File::kRead | File::kCanDeleteOnClose, true},
  };
  int index = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new file for each row keeps handles or marks from an earlier row out of the result.
    FilePath path = Path((L"share" + std::to_wstring(index++)).c_str());
    ASSERT_TRUE(WriteFile(path, Bytes("shared content")));
    test::FilesTestChild child;
    // The child gets its flags as a decimal number on its command line. kOpenExisting is added on
    // both sides because the file was written just before.
    ASSERT_TRUE(
        child.Start({L"open", path.value(),
                     std::to_wstring(c.child_flags | File::kOpenExisting)}));
    ASSERT_TRUE(child.WaitUntilReady());
    File file(path, c.flags | File::kOpenExisting);
    EXPECT_EQ(c.opens, file.IsValid());
    if (!c.opens) {
      // A share conflict is reported as in use, unlike a lock conflict, which is reported as
      // access denied.
      EXPECT_EQ(File::FILE_ERROR_IN_USE, file.error_details());
    }
    file.Close();
    child.Release();
    EXPECT_EQ(0, child.WaitForExit());
  }
}

// The missing file comes first and only its error is checked; `info` is read after the call that
// succeeded.
TEST_F(FileTest, FileInfoOrErrorTellsMissingFromPresent) {
  FileInfo info;
  EXPECT_EQ(File::FILE_ERROR_NOT_FOUND,
            FileInfoOrError(Path(L"missing"), &info));
  ASSERT_TRUE(WriteFile(Path(L"present"), Bytes("1234")));
  EXPECT_EQ(File::FILE_OK, FileInfoOrError(Path(L"present"), &info));
  EXPECT_EQ(4, info.size);
}

TEST_F(FileTest, TracesOperationsWithPathAndSizeWhileTracingIsOn) {
  // Declared outside the block because the capture ends with it, while the events are examined
  // afterwards.
  std::vector<test::ScopedTraceCapture::Event> slices;
  {
    test::ScopedTraceCapture trace({"disabled-by-default-file"});
    {
      // The inner block makes the destructor close the file while tracing is still on. Without it
      // the two File::Close events would be lost.
      File file(Path(L"traced"), File::kCreateNew | File::kRead | File::kWrite);
      ASSERT_TRUE(file.IsValid());
      EXPECT_EQ(3, file.Write(0, "abc", 3));
    }
    trace_event::SetTraceCategoryEnabled("disabled-by-default-file", false);
    {
      // Off again: nothing is written, and the path is not even kept.
      File file(Path(L"untraced"), File::kCreateNew | File::kWrite);
      // The write must succeed as usual; turning tracing off changes only what is recorded.
      EXPECT_EQ(1, file.Write(0, "x", 1));
    }
    slices = trace.Take();
  }

  const std::string path = Path(L"traced").ToUTF8();
  // Three operations, Initialize, Write and Close, give a begin and an end event each, so 6.
  // ASSERT is needed because the loop indexes kExpected by the number of slices, and extra events
  // would run past its end.
  ASSERT_EQ(6u, slices.size());
  const struct {
    trace_event::TraceEventPhase phase;
    const char* name;
    // -1 stands for an event without a size field, as for each end event. 0 is a size that was
    // really recorded, as when opening and closing, and the write of "abc" records 3.
    int64_t size;
  } kExpected[] = {
      {trace_event::TraceEventPhase::kBegin, "File::Initialize", 0},
      {trace_event::TraceEventPhase::kEnd, "File::Initialize", -1},
      {trace_event::TraceEventPhase::kBegin, "File::Write", 3},
      {trace_event::TraceEventPhase::kEnd, "File::Write", -1},
      {trace_event::TraceEventPhase::kBegin, "File::Close", 0},
      {trace_event::TraceEventPhase::kEnd, "File::Close", -1},
  };
  for (size_t i = 0; i < slices.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kExpected[i].phase, slices[i].phase);
    EXPECT_EQ(kExpected[i].name, slices[i].name);
    const auto* size = slices[i].Field("size");
    EXPECT_EQ(kExpected[i].size, size ? std::get<int64_t>(*size) : -1);
    // Only begin events are checked for the path; it has to be the full path in UTF-8 and not just
    // the name.
    if (slices[i].phase == trace_event::TraceEventPhase::kBegin) {
      const auto* slice_path = slices[i].Field("path");
      EXPECT_EQ(path, slice_path ? std::get<std::string>(*slice_path) : "");
    }
  }
}

}  // namespace
}  // namespace base
