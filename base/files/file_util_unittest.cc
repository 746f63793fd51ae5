/*
 * Exercises the path probes and the create, delete, copy, move, replace, read and write calls on
 * the real file system, inside a temporary directory that the fixture makes anew for each test.
 * Tests build a small tree with the fixture's helpers, make one call, then check its result, the
 * thread's last error where it matters, and what is left on disk. Two kinds of scoped hooks bring
 * about what is hard to time: replace steps that fail, and a tree that changes in the middle of a
 * delete. The last group adds a thread pool and a task executor for deletes that are retried in
 * the background.
 */
#include "base/files/file_util.h"

#include <windows.h>

#include <io.h>

#include <cwctype>
#include <optional>
#include <string>
#include <vector>

#include "base/files/delete_with_retry.h"
#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/files/temp_dir_scope.h"
#include "base/files/test/file_test_util.h"
#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/current_task_runner.h"
#include "base/task/single_thread_task_executor.h"
#include "base/task/thread_pool.h"
#include "base/test/scoped_histogram_capture.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/wine.h"
#include "base/threading/platform_thread.h"
#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// The span only points into `text`, so it must be used while that text lives; a literal or a
// caller's string does for the length of a call.
std::span<const uint8_t> Bytes(std::string_view text) {
  return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// A failed read becomes a marker text, so a comparison against the expected content fails and
// shows why, with no separate check at each use.
std::string Contents(const FilePath& path) {
  std::string contents;
  if (!ReadFileContents(path, &contents)) {
    return "<unreadable>";
  }
  return contents;
}

// The system's calls, except that the atomic rename fails (so the system's
// replace runs and leaves a backup) and deleting files fails as if a
// scanner held them open.
internal::ReplaceFileCalls CallsThatCannotDeleteTheBackup() {
  internal::ReplaceFileCalls calls = internal::SystemReplaceFileCalls();
  // The last error is set as a real failing call would set it, since callers read it after FALSE.
  calls.rename_over = [](LPCWSTR, LPCWSTR) -> BOOL {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  };
  calls.delete_file = [](LPCWSTR) -> BOOL {
    ::SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  };
  return calls;
}

class FileUtilTest : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test works with an empty root
  // path.
  void SetUp() override { ASSERT_TRUE(temp_dir_.CreateUniqueTempDir()); }

  FilePath Path(std::wstring_view name) const {
    return temp_dir_.GetPath().Append(name);
  }

  // The ASSERT leaves only this helper when it fails: the test is marked as failed but carries on
  // with its next line.
  void MakeFile(const FilePath& path, std::string_view content = "x") {
    ASSERT_TRUE(WriteFile(path, Bytes(content))) << path;
  }

  // Names of the directory's entries, sorted.
  std::vector<std::wstring> Entries(const FilePath& dir) {
    std::vector<std::wstring> names;
    FileEnumerator enumerator(
        dir, false, FileEnumerator::kFiles | FileEnumerator::kDirectories);
    enumerator.ForEach([&names](const FilePath& path) {
      names.push_back(path.BaseName().value());
    });
    // Enumeration order depends on the file system. Sorting lets tests compare with a fixed list,
    // which must then be written in code unit order, capitals before small letters.
    std::sort(names.begin(), names.end());
    return names;
  }

  // "Windows.ReplaceFileResult" samples recorded since the test began.
  int ReplaceResultCount(int sample) const {
    return histograms_.GetBucketCount("Windows.ReplaceFileResult", sample);
  }

  TempDirScope temp_dir_;
  test::ScopedHistogramCapture histograms_;
};

TEST_F(FileUtilTest, ProbesTellFilesFromDirectories) {
  MakeFile(Path(L"file"), "12345");
  EXPECT_TRUE(PathExists(Path(L"file")));
  EXPECT_FALSE(DirectoryExists(Path(L"file")));
  EXPECT_TRUE(PathExists(temp_dir_.GetPath()));
  EXPECT_TRUE(DirectoryExists(temp_dir_.GetPath()));
  EXPECT_FALSE(PathExists(Path(L"missing")));
  EXPECT_FALSE(DirectoryExists(Path(L"missing")));
  EXPECT_TRUE(PathIsWritable(Path(L"file")));
  EXPECT_TRUE(PathIsWritable(temp_dir_.GetPath()));
  EXPECT_FALSE(PathIsWritable(Path(L"missing")));

  EXPECT_EQ(std::optional<int64_t>(5), QueryFileSize(Path(L"file")));
  EXPECT_EQ(std::nullopt, QueryFileSize(Path(L"missing")));

  FileInfo info;
  // A value no probe here would yield, to show that the failed call for the missing path writes
  // nothing, and that the directory's 0 further down was really stored.
  info.size = 77;
  EXPECT_FALSE(GetFileInfo(Path(L"missing"), &info));
  EXPECT_EQ(77, info.size);
  ASSERT_TRUE(GetFileInfo(temp_dir_.GetPath(), &info));
  EXPECT_TRUE(info.is_directory);
  EXPECT_EQ(0, info.size);
  ASSERT_TRUE(GetFileInfo(Path(L"file"), &info));
  EXPECT_FALSE(info.is_directory);
  EXPECT_EQ(5, info.size);
  EXPECT_FALSE(info.last_modified.is_null());
}

TEST_F(FileUtilTest, ReadOnlyFilesAreNotWritable) {
  MakeFile(Path(L"ro"));
  ASSERT_TRUE(::SetFileAttributesW(Path(L"ro").value().c_str(),
                                   FILE_ATTRIBUTE_READONLY));
  // The path is a file, so GENERIC_READ is the access tried and the directory access is not used.
  // It stands before the Wine skip because reading is expected to work there too.
  EXPECT_TRUE(PathHasAccess(Path(L"ro"), FILE_LIST_DIRECTORY, GENERIC_READ));
  SKIP_UNDER_WINE("a read-only file opens for writing when Wine runs as root");
  EXPECT_FALSE(PathIsWritable(Path(L"ro")));
}

TEST_F(FileUtilTest, AbsoluteAndLongPaths) {
  MakeFile(Path(L"long name.txt"));
  // "sub" does not exist. The ".." is folded as text, so the result still names the file directly
  // under the root.
  FilePath absolute = MakeAbsoluteFilePath(
      temp_dir_.GetPath().Append(L"sub").Append(L"..").Append(
          L"long name.txt"));
  EXPECT_EQ(Path(L"long name.txt"), absolute);
  EXPECT_EQ(Path(L"long name.txt"), MakeLongFilePath(Path(L"long name.txt")));
  // Expanding short names looks the path up on disk, so a missing file gives an empty path.
  EXPECT_TRUE(MakeLongFilePath(Path(L"missing")).empty());
}

TEST_F(FileUtilTest, PlainFilesAndDirectoriesAreNotLinks) {
  MakeFile(Path(L"file"));
  EXPECT_FALSE(IsLink(Path(L"file")));
  EXPECT_FALSE(IsLink(temp_dir_.GetPath()));
  EXPECT_FALSE(IsLink(Path(L"missing")));
}

TEST_F(FileUtilTest, CreatesDirectoriesWithTheirParents) {
  // None of the three levels exists yet, so one call has to make them all.
  FilePath deep = Path(L"a").Append(L"b").Append(L"c");
  File::Error error = File::FILE_OK;
  EXPECT_TRUE(CreateDirectoryAndGetError(deep, &error));
  EXPECT_TRUE(DirectoryExists(deep));
  EXPECT_EQ(File::FILE_OK, error);
  // Again: it exists already.
  EXPECT_TRUE(CreateDirectory(deep));
}

TEST_F(FileUtilTest, CreatingADirectoryUnderAFileFailsForTheParent) {
  MakeFile(Path(L"file"));
  File::Error error = File::FILE_OK;
  EXPECT_FALSE(
      CreateDirectoryAndGetError(Path(L"file").Append(L"sub"), &error));
  EXPECT_EQ(File::FILE_ERROR_NOT_A_DIRECTORY, error);
  // Read right after the call, before another Windows call can replace the thread's last error.
  // The code says that a file holds the parent's name, while `error` carries the mapped form.
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_EXISTS), ::GetLastError());

  error = File::FILE_OK;
  // Here the file sits at the wanted path itself rather than at its parent; the mapped error is
  // the same.
  EXPECT_FALSE(CreateDirectoryAndGetError(Path(L"file"), &error));
  EXPECT_EQ(File::FILE_ERROR_NOT_A_DIRECTORY, error);
}

TEST_F(FileUtilTest, CreatingADirectoryOnAMissingRootFails) {
  // A drive letter that no prefix maps.
  File::Error error = File::FILE_OK;
  EXPECT_FALSE(CreateDirectoryAndGetError(FilePath(L"Q:\\x\\y"), &error));
  EXPECT_EQ(File::FILE_ERROR_NOT_FOUND, error);
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), ::GetLastError());
}

TEST_F(FileUtilTest, DeletesByKindAndPattern) {
  const struct {
    const char* name;
    const wchar_t* target;
    bool recursive;
    bool result;
    // Top-level names that remain, in the sorted order that Entries returns.
    std::vector<std::wstring> left;
  } kCases[] = {
      {"missing path",
       L"missing",
       false,
       true,
       {L"a.tmp", L"b.txt", L"dir", L"empty", L"x.tmp"}},
      {"one file",
       L"b.txt",
       false,
       true,
       {L"a.tmp", L"dir", L"empty", L"x.tmp"}},
      {"empty directory",
       L"empty",
       false,
       true,
       {L"a.tmp", L"b.txt", L"dir", L"x.tmp"}},
      {"full directory, not recursive",
       L"dir",
       false,
       false,
       {L"a.tmp", L"b.txt", L"dir", L"empty", L"x.tmp"}},
      {"full directory, recursive",
       L"dir",
       true,
       true,
       {L"a.tmp", L"b.txt", L"empty", L"x.tmp"}},
      {"pattern", L"*.tmp", false, true, {L"b.txt", L"dir", L"empty"}},
      {"pattern with ?", L"?.tmp", false, true, {L"b.txt", L"dir", L"empty"}},
      {"pattern keeps directories unless recursive",
       L"*",
       false,
       true,
       {L"dir", L"empty"}},
      {"recursive pattern", L"*", true, true, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDirScope dir;
    // Each case gets its own directory, because the case before it has deleted part of the tree.
    ASSERT_TRUE(dir.CreateUniqueTempDirUnderPath(temp_dir_.GetPath()));
    const FilePath root = dir.GetPath();
    MakeFile(root.Append(L"a.tmp"));
    MakeFile(root.Append(L"x.tmp"));
    MakeFile(root.Append(L"b.txt"));
    ASSERT_TRUE(CreateDirectory(root.Append(L"dir").Append(L"sub")));
    // This file keeps "dir" from being empty, so the non-recursive delete of "dir" must fail.
    // Entries lists the top level only, so "dir" stands for its whole subtree in the expected
    // lists.
    MakeFile(root.Append(L"dir").Append(L"sub").Append(L"deep.tmp"));
    ASSERT_TRUE(CreateDirectory(root.Append(L"empty")));

    // For the target "*" without recursion, a.tmp, b.txt and x.tmp go while "dir" and "empty"
    // stay, and the result is still true: directories passed over by a pattern are no failure.
    EXPECT_EQ(c.result, DoDeleteFile(root.Append(c.target), c.recursive));
    EXPECT_EQ(c.left, Entries(root));
  }
}

TEST_F(FileUtilTest, DeletingANonEmptyDirectoryLeavesTheSystemsError) {
  ASSERT_TRUE(CreateDirectory(Path(L"dir")));
  MakeFile(Path(L"dir").Append(L"f"));
  EXPECT_FALSE(DeleteFile(Path(L"dir")));
  // Nothing may run between the delete and this check that could set another last error.
  EXPECT_EQ(static_cast<DWORD>(ERROR_DIR_NOT_EMPTY), ::GetLastError());
}

TEST_F(FileUtilTest, DeletesReadOnlyFilesAndTrees) {
  MakeFile(Path(L"ro"));
  ASSERT_TRUE(::SetFileAttributesW(Path(L"ro").value().c_str(),
                                   FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(DeleteFile(Path(L"ro")));
  EXPECT_FALSE(PathExists(Path(L"ro")));

  // The read-only file lies two levels down, so the walk has to clear the attribute on entries it
  // finds itself, not just on the path it was given.
  FilePath tree = Path(L"tree");
  ASSERT_TRUE(CreateDirectory(tree.Append(L"sub")));
  MakeFile(tree.Append(L"sub").Append(L"ro"));
  ASSERT_TRUE(
      ::SetFileAttributesW(tree.Append(L"sub").Append(L"ro").value().c_str(),
                           FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(DeletePathRecursively(tree));
  EXPECT_FALSE(PathExists(tree));
}

TEST_F(FileUtilTest, DeletePathLengthLimit) {
  // Pad a name so the whole path has exactly the length wanted.
  auto path_of_length = [this](size_t length) {
    // The 1 is the separator between root and name. With a root of 50 characters, a length of 259
    // gives a name of 259 - 51 = 208, and 50 + 1 + 208 = 259. The root must be shorter than the
    // length wanted, or the unsigned subtraction wraps.
    const size_t base = temp_dir_.GetPath().value().size() + 1;
    return Path(std::wstring(length - base, L'n'));
  };
  // The longest path accepted: 259 characters and a terminator fill MAX_PATH, which is 260.
  FilePath path_259 = path_of_length(259);
  ASSERT_EQ(259u, path_259.value().size());
  MakeFile(path_259);
  EXPECT_TRUE(DeleteFile(path_259));
  EXPECT_FALSE(PathExists(path_259));

  FilePath path_260 = path_of_length(260);
  ::SetLastError(ERROR_SUCCESS);
  // This file was not created, and a missing path counts as deleted, so false can only come from
  // the length check.
  EXPECT_FALSE(DeleteFile(path_260));
  EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_PATHNAME), ::GetLastError());
  // An empty path is treated like a missing one.
  EXPECT_TRUE(DeleteFile(FilePath()));
}

// A tree to delete and, outside it, a canary directory that a link or a
// swap may lead the delete to: "tree\\planted\\a", "tree\\b", and
// "canary\\a" and "canary\\kept".
struct LinkedTree {
  explicit LinkedTree(const FilePath& root)
      : canary(root.Append(L"canary")),
        tree(root.Append(L"tree")),
        planted(tree.Append(L"planted")),
        away(root.Append(L"away")) {}

  // Creating "planted" also creates "tree" above it. A file named "a" exists both in "planted" and
  // in the canary, so a delete that looked the name up again after a swap would hit the canary's
  // copy and be noticed.
  bool Make() const {
    return CreateDirectory(canary) && CreateDirectory(planted) &&
           WriteFile(canary.Append(L"a"), Bytes("canary")) &&
           WriteFile(canary.Append(L"kept"), Bytes("canary")) &&
           WriteFile(planted.Append(L"a"), Bytes("x")) &&
           WriteFile(tree.Append(L"b"), Bytes("x"));
  }

  // A deleted file reads as the marker text of Contents, so loss and changed content both give
  // false.
  bool CanaryIsIntact() const {
    return Contents(canary.Append(L"a")) == "canary" &&
           Contents(canary.Append(L"kept")) == "canary";
  }

  const FilePath canary;
  // Declared before `planted`, which is built from it; members are initialised in declaration
  // order, whatever the constructor's list says.
  const FilePath tree;
  const FilePath planted;
  // Where the swap moves "planted"; nothing has this name before that.
  const FilePath away;
};

// What replaces "planted" once its entries were listed, as another process
// timed by an oplock could: a junction to the canary, or the canary itself.
enum class Replacement { kJunction, kCanary };

// The swap runs inside the delete under test, so it records its outcome here for the test to
// assert afterwards. `done` tells that the hook was reached, `ok` that both steps worked.
struct Swap {
  const LinkedTree* tree;
  Replacement replacement;
  bool done = false;
  bool ok = false;
  DWORD error = ERROR_SUCCESS;
};

void SwapPlantedBeforeItsEntryIsDeleted(Swap* swap,
                                        const FilePath::StringType& name) {
  // The hook is called for each listed entry, and of the tree's names only the file in "planted"
  // is "a". By then "planted" has been listed but "a" not yet deleted, which is the moment wanted.
  // `done` keeps a second "a", such as the canary's, from starting another swap.
  if (swap->done || name != L"a") {
    return;
  }
  swap->done = true;
  const LinkedTree& t = *swap->tree;
  // The name must be free before anything else can take it, so the move away comes first and a
  // failure ends the swap.
  swap->ok =
      ::MoveFileExW(t.planted.value().c_str(), t.away.value().c_str(), 0) != 0;
  if (swap->ok) {
    swap->ok = swap->replacement == Replacement::kJunction
                   ? test::CreateJunction(t.planted, t.canary)
                   : ::MoveFileExW(t.canary.value().c_str(),
                                   t.planted.value().c_str(), 0) != 0;
  }
  // Taken at once, while the last error is still that of the step that failed.
  swap->error = swap->ok ? ERROR_SUCCESS : ::GetLastError();
}

// The walk goes on in the directory it listed, wherever that went: a
// directory moved away once its entries were listed is emptied where it is
// now, and what took its name is never touched.
TEST_F(FileUtilTest, RecursiveDeleteFollowsTheDirectoryItListedNotItsName) {
  const LinkedTree t(temp_dir_.GetPath());
  ASSERT_TRUE(t.Make());
  // The hook holds a bare pointer to this, so it is declared outside the hook's scope and outlives
  // it.
  Swap swap{&t, Replacement::kCanary};
  {
    internal::ScopedDeleteEntryHookForTesting hook(
        BindRepeating(&SwapPlantedBeforeItsEntryIsDeleted, Unretained(&swap)));
    // The tree holds the canary now, so it cannot go entirely.
    DeletePathRecursively(t.tree);
  }
  ASSERT_TRUE(swap.done);
  ASSERT_TRUE(swap.ok) << swap.error;
  // The canary now sits under the name "planted". It goes back to its own name first, since
  // CanaryIsIntact looks for it there.
  ASSERT_TRUE(
      ::MoveFileExW(t.planted.value().c_str(), t.canary.value().c_str(), 0));
  EXPECT_TRUE(t.CanaryIsIntact());
  // With the canary moved out nothing is left: "b" was deleted by the walk, and the listed
  // directory had left the tree through the swap.
  EXPECT_EQ(Entries(t.tree), std::vector<std::wstring>{});
  SKIP_UNDER_WINE(
      "a file deleted through a handle opened after its directory was "
      "renamed stays");
  // The directory was followed to its new place, emptied there and then removed through its
  // handle.
  EXPECT_FALSE(PathExists(t.away));
}

// Wine cannot make junctions, but it lists a symbolic link of the host as
// a reparse point while it opens that link as its target: the walk must not
// enter an entry its listing shows as a link, whatever the handle says.
TEST_F(FileUtilTest, RecursiveDeleteDoesNotEnterWhatItsListingShowsAsALink) {
  if (!test::IsRunningUnderWine()) {
    GTEST_SKIP() << "host symbolic links exist only under Wine; the junction "
                    "tests cover Windows";
  }
  const LinkedTree t(temp_dir_.GetPath());
  ASSERT_TRUE(t.Make());
  const FilePath link = t.planted.Append(L"link");
  ASSERT_TRUE(test::CreateHostSymbolicLinkUnderWine(link, t.canary));
  // Checks the premise: the test says something only if this entry shows up as a reparse point.
  ASSERT_TRUE(::GetFileAttributesW(link.value().c_str()) &
              FILE_ATTRIBUTE_REPARSE_POINT);

  // Listed as a link but opened as the canary, it is left alone, so the
  // tree cannot go while it is there.
  EXPECT_FALSE(DeletePathRecursively(t.tree));
  EXPECT_TRUE(t.CanaryIsIntact());
  // The refusal is limited to the link: the file "a" beside it is gone.
  EXPECT_EQ(Entries(t.planted), std::vector<std::wstring>{L"link"});
  ASSERT_TRUE(test::RemoveHostSymbolicLinkUnderWine(link));
  // With the link out of the way the same call succeeds, so the link was all that held the tree.
  EXPECT_TRUE(DeletePathRecursively(t.tree));
  EXPECT_TRUE(t.CanaryIsIntact());
}

// The same for a host symbolic link to a file: Wine deletes what such a
// link points to when it is deleted through a handle, so an entry whose
// listing and handle disagree is left alone, as a file as well as a
// directory.
TEST_F(FileUtilTest, RecursiveDeleteLeavesAHostLinkToAFileAndItsTarget) {
  if (!test::IsRunningUnderWine()) {
    GTEST_SKIP() << "host symbolic links exist only under Wine; the junction "
                    "tests cover Windows";
  }
  const LinkedTree t(temp_dir_.GetPath());
  ASSERT_TRUE(t.Make());
  const FilePath link = t.planted.Append(L"filelink");
  ASSERT_TRUE(
      test::CreateHostSymbolicLinkUnderWine(link, t.canary.Append(L"a")));
  // Wine lists it as a plain file, and a handle on it is on the target.
  ASSERT_FALSE(::GetFileAttributesW(link.value().c_str()) &
               FILE_ATTRIBUTE_REPARSE_POINT);

  EXPECT_FALSE(DeletePathRecursively(t.tree));
  EXPECT_TRUE(t.CanaryIsIntact());
  // Only the link stays; the ordinary file next to it was deleted.
  EXPECT_EQ(Entries(t.planted), std::vector<std::wstring>{L"filelink"});
  ASSERT_TRUE(test::RemoveHostSymbolicLinkUnderWine(link));
  EXPECT_TRUE(DeletePathRecursively(t.tree));
  EXPECT_TRUE(t.CanaryIsIntact());
}

// A junction is removed as a link and never entered, whether it was there
// from the start or replaced a directory once that directory was listed.
TEST_F(FileUtilTest, RecursiveDeleteRemovesJunctionsButNotTheirTargets) {
  // Two cases place the junction before the delete starts, at different depths; the third lets the
  // hook put it there during the walk.
  enum class Kind { kInTree, kNested, kSwappedIn };
  const struct {
    const char* name;
    Kind kind;
  } kCases[] = {
      {"junction in the tree", Kind::kInTree},
      {"junction one level down", Kind::kNested},
      {"directory swapped for a junction after its listing", Kind::kSwappedIn},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDirScope dir;
    ASSERT_TRUE(dir.CreateUniqueTempDirUnderPath(temp_dir_.GetPath()));
    const LinkedTree t(dir.GetPath());
    ASSERT_TRUE(t.Make());
    Swap swap{&t, Replacement::kJunction};
    // Optional, so that the first two cases run without a hook. It is declared after `swap`, so it
    // is destroyed before the object it points to.
    std::optional<internal::ScopedDeleteEntryHookForTesting> hook;
    if (c.kind == Kind::kSwappedIn) {
      hook.emplace(BindRepeating(&SwapPlantedBeforeItsEntryIsDeleted,
                                 Unretained(&swap)));
    } else {
      const FilePath link =
          (c.kind == Kind::kInTree ? t.tree : t.planted).Append(L"link");
      if (!test::CreateJunction(link, t.canary)) {
        SKIP_UNDER_WINE("junctions cannot be made");
        FAIL() << "FSCTL_SET_REPARSE_POINT failed: " << ::GetLastError();
      }
      EXPECT_TRUE(IsLink(link));
    }

    const bool deleted = DeletePathRecursively(t.tree);
    // Ends the hook before the checks below make a delete of their own.
    hook.reset();
    // `deleted` is not checked in this case: the junction appears after the tree was listed, so it
    // can keep the tree from going.
    if (c.kind == Kind::kSwappedIn) {
      ASSERT_TRUE(swap.done);
      if (!swap.ok) {
        SKIP_UNDER_WINE("junctions cannot be made");
        FAIL() << "swapping in a junction failed: " << swap.error;
      }
      // The junction took the name after the tree was listed; it goes as a
      // link.
      EXPECT_FALSE(PathExists(t.away));
      // A plain, non-recursive delete is enough for a junction, even though its target has files
      // in it; the canary check after it shows that the target was not entered.
      EXPECT_TRUE(DeleteFile(t.planted));
    } else {
      EXPECT_TRUE(deleted);
      EXPECT_FALSE(PathExists(t.tree));
    }
    EXPECT_TRUE(t.CanaryIsIntact());
  }
}

TEST_F(FileUtilTest, CopiesFilesAndMakesTheCopyWritable) {
  MakeFile(Path(L"src"), "content");
  // CopyFileW carries attributes over to the copy, so a read-only source shows whether the copy is
  // made writable afterwards.
  ASSERT_TRUE(::SetFileAttributesW(Path(L"src").value().c_str(),
                                   FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(CopyFilePath(Path(L"src"), Path(L"dst")));
  EXPECT_EQ("content", Contents(Path(L"dst")));
  EXPECT_FALSE(::GetFileAttributesW(Path(L"dst").value().c_str()) &
               FILE_ATTRIBUTE_READONLY);

  MakeFile(Path(L"other"), "other");
  // With fail_if_exists set, the existing copy has to keep its content; the next call, without it,
  // overwrites.
  EXPECT_FALSE(DoCopyFile(Path(L"other"), Path(L"dst"), true));
  EXPECT_EQ("content", Contents(Path(L"dst")));
  EXPECT_TRUE(DoCopyFile(Path(L"other"), Path(L"dst"), false));
  EXPECT_EQ("other", Contents(Path(L"dst")));

  EXPECT_FALSE(CopyFilePath(Path(L"missing"), Path(L"dst2")));
  // The path resolves to "other", which exists, so the refusal comes from the ".." component and
  // not from a missing source.
  EXPECT_FALSE(
      CopyFilePath(Path(L"sub").Append(L"..").Append(L"other"), Path(L"dst3")));
  EXPECT_FALSE(PathExists(Path(L"dst3")));
  ::SetFileAttributesW(Path(L"src").value().c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(FileUtilTest, CopiesDirectories) {
  FilePath from = Path(L"from");
  ASSERT_TRUE(CreateDirectory(from.Append(L"sub")));
  MakeFile(from.Append(L"top"), "top");
  MakeFile(from.Append(L"sub").Append(L"deep"), "deep");

  // Into a new name: the tree becomes that name.
  EXPECT_TRUE(DoCopyDirectory(from, Path(L"copy"), true, false));
  EXPECT_EQ("top", Contents(Path(L"copy").Append(L"top")));
  EXPECT_EQ("deep", Contents(Path(L"copy").Append(L"sub").Append(L"deep")));

  // Into an existing directory: the tree goes inside it.
  ASSERT_TRUE(CreateDirectory(Path(L"existing")));
  // The same call as above with a different outcome: because the target exists, the files land
  // under "existing\\from" and not directly in "existing".
  EXPECT_TRUE(DoCopyDirectory(from, Path(L"existing"), true, false));
  EXPECT_EQ(
      "deep",
      Contents(
          Path(L"existing").Append(L"from").Append(L"sub").Append(L"deep")));

  // Not recursive: only the top level's files.
  EXPECT_TRUE(DoCopyDirectory(from, Path(L"flat"), false, false));
  EXPECT_EQ("top", Contents(Path(L"flat").Append(L"top")));
  EXPECT_FALSE(PathExists(Path(L"flat").Append(L"sub")));

  // Fail-if-exists stops at the first existing file.
  EXPECT_FALSE(DoCopyDirectory(from, Path(L"existing"), true, true));

  EXPECT_FALSE(DoCopyDirectory(Path(L"missing"), Path(L"x"), true, false));
}

TEST_F(FileUtilTest, RefusesToCopyOrMoveADirectoryIntoItselfInAnyCase) {
  const FilePath from = Path(L"From");
  ASSERT_TRUE(CreateDirectory(from));
  MakeFile(from.Append(L"f"), "f");
  std::wstring upper_root = temp_dir_.GetPath().value();
  // Changes the case of the parent directories as well, so that a comparison ignoring case in the
  // last component alone would not be enough.
  for (wchar_t& c : upper_root) {
    c = static_cast<wchar_t>(std::towupper(c));
  }
  const struct {
    const char* name;
    FilePath to;
  } kCases[] = {
      {"same case", from.Append(L"inside")},
      {"upper case", Path(L"FROM").Append(L"inside")},
      {"lower case", Path(L"from").Append(L"inside")},
      {"mixed case, deeper", Path(L"fRoM").Append(L"In").Append(L"deeper")},
      {"whole path upper case",
       FilePath(upper_root).Append(L"FROM").Append(L"INSIDE")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // File names match in any case here, so each target lies inside the source. Copying there
    // could feed the copy back into its own source.
    EXPECT_FALSE(DoCopyDirectory(from, c.to, true, false));
    EXPECT_FALSE(MovePath(from, c.to));
    // Nothing was made inside the source, and it is all still there.
    EXPECT_EQ(std::vector<std::wstring>{L"f"}, Entries(from));
    EXPECT_EQ("f", Contents(from.Append(L"f")));
  }
  // The source itself under another spelling, where nothing lies in between.
  EXPECT_FALSE(DoCopyDirectory(from, Path(L"FROM"), true, false));
  EXPECT_EQ(std::vector<std::wstring>{L"f"}, Entries(from));
  // A sibling whose name only starts like the source is no copy into it.
  EXPECT_TRUE(DoCopyDirectory(from, Path(L"FROMX"), true, false));
  EXPECT_EQ("f", Contents(Path(L"FROMX").Append(L"f")));
}

TEST_F(FileUtilTest, MovesFilesAndDirectories) {
  MakeFile(Path(L"a"), "a");
  MakeFile(Path(L"b"), "b");
  // "b" exists, so this also shows that a move replaces a file at the destination.
  EXPECT_TRUE(MovePath(Path(L"a"), Path(L"b")));
  EXPECT_FALSE(PathExists(Path(L"a")));
  EXPECT_EQ("a", Contents(Path(L"b")));

  ASSERT_TRUE(CreateDirectory(Path(L"dir")));
  MakeFile(Path(L"dir").Append(L"f"), "f");
  EXPECT_TRUE(MovePath(Path(L"dir"), Path(L"moved")));
  EXPECT_EQ("f", Contents(Path(L"moved").Append(L"f")));

  // The path names the existing "b" once its ".." is folded, so MovePath must be refusing the
  // component itself; "b" staying in place confirms it.
  EXPECT_FALSE(MovePath(Path(L"x").Append(L"..").Append(L"b"), Path(L"c")));
  EXPECT_TRUE(PathExists(Path(L"b")));
  ::SetLastError(ERROR_SUCCESS);
  // MoveUnsafe has no check for parent references, and here the system's error for the missing
  // source has to reach the caller.
  EXPECT_FALSE(MoveUnsafe(Path(L"missing"), Path(L"c")));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), ::GetLastError());
}

TEST_F(FileUtilTest, CopyAndDeleteDirectoryMovesATree) {
  ASSERT_TRUE(CreateDirectory(Path(L"src").Append(L"sub")));
  MakeFile(Path(L"src").Append(L"sub").Append(L"f"), "f");
  // "dst" does not exist, so the copied tree takes that name and the file is at "dst\\sub\\f".
  // With an existing "dst" it would be at "dst\\src\\sub\\f".
  EXPECT_TRUE(CopyAndDeleteDirectory(Path(L"src"), Path(L"dst")));
  EXPECT_FALSE(PathExists(Path(L"src")));
  EXPECT_EQ("f", Contents(Path(L"dst").Append(L"sub").Append(L"f")));
}

TEST_F(FileUtilTest, ReplacesAnExistingFile) {
  MakeFile(Path(L"from"), "new");
  MakeFile(Path(L"to"), "old");
  // Sample 0 is the one recorded when the first step, the atomic rename, does the work.
  const int before = ReplaceResultCount(0);
  File::Error error = File::FILE_OK;
  EXPECT_TRUE(ReplaceFile(Path(L"from"), Path(L"to"), &error));
  EXPECT_EQ("new", Contents(Path(L"to")));
  EXPECT_FALSE(PathExists(Path(L"from")));
  EXPECT_EQ(before + 1, ReplaceResultCount(0));
  // The backup is gone.
  EXPECT_EQ(std::vector<std::wstring>{L"to"}, Entries(temp_dir_.GetPath()));
}

TEST_F(FileUtilTest, ReplacingAMissingDestinationRenames) {
  MakeFile(Path(L"from"), "new");
  const int before = ReplaceResultCount(0);
  // The rename needs no existing destination, so the same first step serves and the same sample is
  // counted. A null error pointer is accepted.
  EXPECT_TRUE(ReplaceFile(Path(L"from"), Path(L"to"), nullptr));
  EXPECT_EQ("new", Contents(Path(L"to")));
  EXPECT_EQ(std::vector<std::wstring>{L"to"}, Entries(temp_dir_.GetPath()));
  EXPECT_EQ(before + 1, ReplaceResultCount(0));
}

TEST_F(FileUtilTest, WithoutTheRenameAMissingDestinationIsMovedInto) {
  internal::ReplaceFileCalls calls = internal::SystemReplaceFileCalls();
  // With the first step failing, ReplaceFile has to use its later ones, which the other tests do
  // not normally reach.
  calls.rename_over = [](LPCWSTR, LPCWSTR) -> BOOL {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  };
  // Stays in force to the end of the test and so covers the second replace too.
  internal::ScopedReplaceFileCallsForTesting scoped_calls(calls);
  MakeFile(Path(L"from"), "new");
  // A missing destination filled by the fallback move counts as sample 7.
  const int before = ReplaceResultCount(7);
  EXPECT_TRUE(ReplaceFile(Path(L"from"), Path(L"to"), nullptr));
  EXPECT_EQ("new", Contents(Path(L"to")));
  EXPECT_EQ(std::vector<std::wstring>{L"to"}, Entries(temp_dir_.GetPath()));
  EXPECT_EQ(before + 1, ReplaceResultCount(7));

  // And an existing one is replaced by the system's replace.
  MakeFile(Path(L"from"), "newer");
  // The source was moved away by the first replace and has been written again, while "to" now
  // exists, so this call takes the other fallback.
  EXPECT_TRUE(ReplaceFile(Path(L"from"), Path(L"to"), nullptr));
  EXPECT_EQ("newer", Contents(Path(L"to")));
  EXPECT_EQ(std::vector<std::wstring>{L"to"}, Entries(temp_dir_.GetPath()));
}

TEST_F(FileUtilTest, ABackupLeftWithTheOldContentIsReported) {
  // The thread pool installs the deleter that retries later. Without a pool nothing takes the
  // backup over, and it must stay on disk and be logged. A test that starts a pool therefore has
  // to remove it again.
  ASSERT_EQ(ThreadPool::Get(), nullptr);
  MakeFile(Path(L"from"), "new");
  MakeFile(Path(L"to"), "old");
  std::string errors;
  {
    // The scope object keeps its own copy of the calls, so a temporary may be passed.
    internal::ScopedReplaceFileCallsForTesting scoped_calls(
        CallsThatCannotDeleteTheBackup());
    test::ScopedLogCapture log;
    EXPECT_TRUE(ReplaceFile(Path(L"from"), Path(L"to"), nullptr));
    for (const auto& [severity, text] : log.lines) {
      if (severity == logging::LOGGING_ERROR) {
        errors += text;
      }
    }
  }
  EXPECT_EQ("new", Contents(Path(L"to")));
  const std::vector<std::wstring> entries = Entries(temp_dir_.GetPath());
  ASSERT_EQ(2u, entries.size());
  // The backup's name is unique to the run and may sort before or after "to", so both positions
  // are tried.
  const std::wstring backup = entries[0] == L"to" ? entries[1] : entries[0];
  EXPECT_EQ("old", Contents(Path(backup)));
  // The log names the file that holds the old content.
  EXPECT_NE(errors.find("Failed to delete the replaced content in"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find(ConvertWideToUTF8(backup)), std::string::npos)
      << errors;
}

TEST_F(FileUtilTest, ReplacingWithAMissingSourceFailsAndKeepsTheTarget) {
  MakeFile(Path(L"to"), "old");
  File::Error error = File::FILE_OK;
  // The source is missing at each step ReplaceFile could try, so the test covers the path on which
  // nothing works: "to" keeps its content and no backup remains.
  EXPECT_FALSE(ReplaceFile(Path(L"missing"), Path(L"to"), &error));
  EXPECT_EQ(File::FILE_ERROR_NOT_FOUND, error);
  EXPECT_EQ("old", Contents(Path(L"to")));
  EXPECT_EQ(std::vector<std::wstring>{L"to"}, Entries(temp_dir_.GetPath()));
}

TEST_F(FileUtilTest, CurrentDirectoryRoundTrips) {
  // The current directory is shared by the whole process. It must be put back, both for the tests
  // that follow and because Windows does not remove a directory that is some process's current
  // one.
  FilePath saved;
  ASSERT_TRUE(GetCurrentDirectory(&saved));
  EXPECT_TRUE(SetCurrentDirectory(temp_dir_.GetPath()));
  FilePath now;
  EXPECT_TRUE(GetCurrentDirectory(&now));
  EXPECT_EQ(temp_dir_.GetPath(), now);
  // A failed change leaves the directory as it was.
  EXPECT_FALSE(SetCurrentDirectory(Path(L"missing")));
  EXPECT_TRUE(SetCurrentDirectory(saved));
}

TEST_F(FileUtilTest, ReadsWholeFilesWithinTheLimit) {
  const struct {
    const char* name;
    size_t file_size;
    size_t max_size;
    bool result;
    // The smaller of file_size and max_size; result is true exactly when file_size does not exceed
    // max_size. For 11 bytes and a limit of 10 the call fails but leaves the first 10.
    size_t kept;
  } kCases[] = {
      {"empty", 0, 10, true, 0},
      {"below the limit", 5, 10, true, 5},
      {"exactly the limit", 10, 10, true, 10},
      {"one byte more", 11, 10, false, 10},
      {"limit zero", 1, 0, false, 0},
      {"larger than a chunk", 200000, 1000000, true, 200000},
      {"larger than a chunk, cut", 200000, 70000, false, 70000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string content(c.file_size, '\0');
    for (size_t i = 0; i < content.size(); ++i) {
      // A run of 26 letters, so index 27 holds 'b'. The period is no power of two, so a block of
      // such a size stored at the wrong place or read twice changes the text.
      content[i] = static_cast<char>('a' + i % 26);
    }
    FilePath path = Path(L"read");
    MakeFile(path, content);
    // Shows that old content is dropped, also in the cases where nothing is kept.
    std::string read = "sentinel";
    EXPECT_EQ(c.result, ReadFileContents(path, &read, c.max_size));
    EXPECT_EQ(content.substr(0, c.kept), read);
  }
  std::string all;
  // Reads the file of the last case again, this time with no limit, so all 200000 bytes arrive.
  EXPECT_TRUE(ReadFileContents(Path(L"read"), &all));
  EXPECT_EQ(200000u, all.size());
  // A null target is allowed: the file is read and only the result is reported.
  EXPECT_TRUE(ReadFileContents(Path(L"read"), nullptr));
}

TEST_F(FileUtilTest, ReadFileContentsFailsClearly) {
  std::string read = "sentinel";
  ::SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(ReadFileContents(Path(L"missing"), &read));
  // The target is emptied even though the open failed, so a caller does not mistake old content
  // for the file's.
  EXPECT_EQ("", read);
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), ::GetLastError());

  // A ".." component is refused before the disk is asked.
  MakeFile(Path(L"f"), "f");
  ::SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(
      ReadFileContents(Path(L"sub").Append(L"..").Append(L"f"), &read));
  // "f" exists and could be read, so an untouched last error together with false shows a refusal
  // made on the path's text.
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), ::GetLastError());

  // A file opened without read sharing cannot be read.
  File exclusive(Path(L"f"),
                 File::kOpenExisting | File::kRead | File::kExclusiveRead);
  ASSERT_TRUE(exclusive.IsValid());
  EXPECT_FALSE(ReadFileContents(Path(L"f"), &read));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), ::GetLastError());
}

TEST_F(FileUtilTest, OpenFileStreamsAreNotInherited) {
  MakeFile(Path(L"f"), "text");
  // The second mode carries an encoding suffix after a comma, so that both forms of mode string
  // are shown to open and to stay uninherited.
  for (const char* mode : {"rb", "r,ccs=UTF-8"}) {
    SCOPED_TRACE(mode);
    FILE* stream = OpenFile(Path(L"f"), mode);
    ASSERT_TRUE(stream);
    // The stream still owns this handle: fclose closes it, and it must not be closed separately.
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    // Starts with the inherit bit set, so a query that wrote nothing could not pass for an
    // uninherited handle.
    DWORD flags = HANDLE_FLAG_INHERIT;
    EXPECT_TRUE(::GetHandleInformation(handle, &flags));
    EXPECT_EQ(0u, flags & HANDLE_FLAG_INHERIT);
    fclose(stream);
  }
  EXPECT_EQ(nullptr, OpenFile(Path(L"missing"), "rb"));
}

TEST_F(FileUtilTest, ReadStreamFailsForANullStream) {
  // Stays 0 if no storage is asked for, which shows that the null stream is caught before any
  // reading.
  size_t resized = 0;
  EXPECT_FALSE(ReadStreamToSpanWithMaxSize(nullptr, 10, [&](size_t size) {
    resized = size;
    return std::span<uint8_t>();
  }));
  EXPECT_EQ(0u, resized);
}

TEST_F(FileUtilTest, ReadsIntoSpansAndBuffers) {
  MakeFile(Path(L"f"), "0123456789");
  std::vector<uint8_t> buffer(4);
  EXPECT_EQ(std::optional<uint64_t>(4), ReadFile(Path(L"f"), buffer));
  // Four of the ten bytes fit, '0' to '3', so the last place holds '3'; a short buffer is no
  // failure.
  EXPECT_EQ('3', buffer[3]);
  std::vector<uint8_t> big(64);
  // With room for 64 the count is the file's 10, and the buffer keeps its size, so callers must
  // use the count.
  EXPECT_EQ(std::optional<uint64_t>(10), ReadFileToSpan(Path(L"f"), big));
  EXPECT_EQ(std::nullopt, ReadFile(Path(L"missing"), buffer));

  char chars[16] = {};
  EXPECT_EQ(10, ReadFileToBuffer(Path(L"f"), chars, 16));
  EXPECT_EQ(3, ReadFileToBuffer(Path(L"f"), chars, 3));
  // A negative size is refused with -1 rather than turned into a huge unsigned one.
  EXPECT_EQ(-1, ReadFileToBuffer(Path(L"f"), chars, -1));
  EXPECT_EQ(-1, ReadFileToBuffer(Path(L"missing"), chars, 16));
}

TEST_F(FileUtilTest, WriteFileCreatesAndTruncates) {
  EXPECT_TRUE(WriteFile(Path(L"w"), Bytes("long content")));
  // Without truncation, writing these 5 bytes over the first 12 would leave "shortcontent".
  EXPECT_TRUE(WriteFileFromSpan(Path(L"w"), Bytes("short")));
  EXPECT_EQ("short", Contents(Path(L"w")));
  // No data still means that the file is created, and it counts as success.
  EXPECT_TRUE(WriteFile(Path(L"empty"), Bytes("")));
  EXPECT_EQ("", Contents(Path(L"empty")));
  // A missing parent directory is not created for the file.
  EXPECT_FALSE(WriteFile(Path(L"missing").Append(L"w"), Bytes("x")));
}

}  // namespace
}  // namespace base

namespace base {
namespace {

// Deletion with retries hops to the thread pool between attempts.
class DeleteFileWithRetryTest : public FileUtilTest {
 protected:
  // The member executor_ is already built when this body runs, so the test thread can take tasks
  // before the pool starts.
  DeleteFileWithRetryTest() {
    ThreadPool::Create("Test");
    ThreadPool::Get()->Start(ThreadPoolStartParams(4));
  }
  // This body runs before the fixture's members are destroyed, so the pool's threads are joined
  // before the temporary directory goes. Clearing the global pool lets later tests run without
  // one, as the test for a reported backup asserts.
  ~DeleteFileWithRetryTest() override {
    ThreadPool::Get()->Shutdown();
    ThreadPool::Get()->JoinAll();
    ThreadPool::Set(nullptr);
  }

  // Opens `path` without delete sharing, so deleting it fails meanwhile.
  win::ScopedHandle Lock(const FilePath& path) {
    win::ScopedHandle handle(::CreateFileW(path.value().c_str(), GENERIC_READ,
                                           FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(handle.IsValid());
    // The lock lasts as long as the caller keeps the returned handle.
    return handle;
  }

  // Runs the delete callback and waits for its reply on this thread.
  bool DeleteAndWait(const FilePath& path) {
    RunLoop run_loop;
    // Empty until the reply comes, which tells a reply of false from no reply at all.
    std::optional<bool> outcome;
    const PlatformThreadId main_thread = PlatformThread::CurrentThreadId();
    GetDeleteFileCallback(
        path, BindOnce(
                  [](std::optional<bool>* outcome, PlatformThreadId main_thread,
                     RunLoop* run_loop, bool deleted) {
                    // The delete work may run on pool threads, but the reply has to return to the
                    // thread that asked.
                    EXPECT_EQ(PlatformThread::CurrentThreadId(), main_thread);
                    *outcome = deleted;
                    run_loop->Quit();
                  },
                  Unretained(&outcome), main_thread, Unretained(&run_loop)))
        .Run();
    // The reply is a task of this thread and so runs in here. Run returns after the Quit it calls,
    // which is why the bare pointers to these locals stay valid until then.
    run_loop.Run();
    EXPECT_TRUE(outcome.has_value());
    return outcome.value_or(false);
  }

  // Gives the test thread the task queue that replies and delayed tasks are posted to.
  SingleThreadTaskExecutor executor_;
};

TEST_F(DeleteFileWithRetryTest, SucceedsOnceTheFileIsReleased) {
  MakeFile(Path(L"busy"));
  win::ScopedHandle lock = Lock(Path(L"busy"));
  // Released on this thread after the first attempt has failed.
  CurrentSequencedTaskRunner()->PostDelayedTask(
      FROM_HERE, BindOnce([](win::ScopedHandle) {}, std::move(lock)),
      Milliseconds(100));
  // The release is a task of this thread and can run only while this call runs the loop. The first
  // attempt fails on the lock, the release comes at about 100 ms, and the retry at about 250 ms
  // finds the file free.
  EXPECT_TRUE(DeleteAndWait(Path(L"busy")));
  EXPECT_FALSE(PathExists(Path(L"busy")));
}

TEST_F(DeleteFileWithRetryTest, GivesUpAfterNineAttempts) {
  MakeFile(Path(L"held"));
  // Kept to the end of the test, so that every attempt fails.
  win::ScopedHandle lock = Lock(Path(L"held"));
  const TimeTicks start = TimeTicks::Now();
  EXPECT_FALSE(DeleteAndWait(Path(L"held")));
  // Eight retries 250 ms apart come before the verdict.
  EXPECT_GE(TimeTicks::Now() - start, Milliseconds(8 * 250));
  EXPECT_TRUE(PathExists(Path(L"held")));
}

TEST_F(DeleteFileWithRetryTest, ABackupThatCannotBeDeletedAtOnceGoesLater) {
  MakeFile(Path(L"from"), "new");
  MakeFile(Path(L"to"), "old");
  {
    // The failing calls are in force just for the replace itself; the result is true because "to"
    // has its new content even though the backup remains.
    internal::ScopedReplaceFileCallsForTesting scoped_calls(
        CallsThatCannotDeleteTheBackup());
    EXPECT_TRUE(ReplaceFile(Path(L"from"), Path(L"to"), nullptr));
  }
  EXPECT_EQ("new", Contents(Path(L"to")));
  // The pool deletes the backup once the file lets go (here at its first
  // try, since only the replace's own deletes were made to fail).
  const TimeTicks deadline = TimeTicks::Now() + Seconds(10);
  // The backup is deleted on a pool thread with no signal to this test, so the directory is polled
  // until "to" is alone. The deadline ends the wait if that does not happen, and the final check
  // then reports what was left.
  while (Entries(temp_dir_.GetPath()).size() > 1 &&
         TimeTicks::Now() < deadline) {
    PlatformThread::Sleep(Milliseconds(20));
  }
  EXPECT_EQ(std::vector<std::wstring>{L"to"}, Entries(temp_dir_.GetPath()));
}

TEST_F(DeleteFileWithRetryTest, MissingPathCountsAsDeletedAtOnce) {
  // Runs the whole round trip through the reply, with nothing on disk to delete.
  EXPECT_TRUE(DeleteAndWait(Path(L"missing")));
}

}  // namespace
}  // namespace base
