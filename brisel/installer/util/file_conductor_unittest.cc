/*
 * Runs FileConductor, the work items built for file trees and DuplicateTreeDetector on real
 * directories, comparing snapshots of whole trees taken before and after. The fixture gives each
 * test a private work directory with the backup directory inside it, so a deletion there can be a
 * plain rename. Tests that cross volumes ask the fixture for a directory elsewhere and skip when
 * there is none. Inner blocks end the life of a conductor or item early, because backups that were
 * not undone go only with its destructor; counting the entries of the backup directory then shows
 * whether anything was left.
 */
#include "brisel/installer/util/file_conductor.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/wine.h"
#include "base/uuid.h"
#include "base/win/scoped_handle.h"
#include "brisel/installer/util/copy_tree_work_item.h"
#include "brisel/installer/util/delete_file_tree_work_item.h"
#include "brisel/installer/util/duplicate_tree_detector.h"
#include "brisel/installer/util/move_tree_work_item.h"
#include "brisel/installer/util/test/file_tree_test_util.h"
#include "brisel/installer/util/test/log_lines.h"
#include "brisel/installer/util/work_item_list.h"
#include "gtest/gtest.h"

namespace installer {
namespace {

using test::CountEntries;
using test::MakeSampleTree;
using test::SnapshotTree;
using test::TreeSnapshot;
using test::WriteTestFile;

// Another volume: Z: maps the Unix root, and /dev/shm is a tmpfs, apart from
// the file system that holds the prefix's C: drive.
constexpr wchar_t kOtherVolumeBase[] = L"Z:\\dev\\shm";

class FileConductorTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(work_.CreateUniqueTempDir());
    ASSERT_TRUE(
        backups_.CreateUniqueTempDirUnderPath(work_.GetPath(), L"backups"));
    // Only names so far: each test creates what it needs, and an absent source or destination is a
    // case of its own.
    source_ = work_.GetPath().Append(L"source");
    destination_ = work_.GetPath().Append(L"destination");
  }

  // A directory on another volume, or a skip when there is none.
  void MakeOtherVolumeDirectory(base::FilePath* path) {
    // The result goes through a pointer because ASSERT_TRUE and GTEST_SKIP need a void function. A
    // skip leaves only this helper, so callers test IsSkipped() right after the call.
    const base::FilePath base(kOtherVolumeBase);
    if (!base::DirectoryExists(base))
      GTEST_SKIP() << "No " << base << " here for another volume";
    ASSERT_TRUE(other_volume_.CreateUniqueTempDirUnderPath(base, L"conductor"));
    // A plain rename across volumes fails; if it works, both share one.
    const base::FilePath probe = work_.GetPath().Append(L"probe");
    const base::FilePath moved = other_volume_.GetPath().Append(L"probe");
    ASSERT_TRUE(base::CreateDirectory(probe));
    // Flags of 0 leave out MOVEFILE_COPY_ALLOWED, so the call can only rename. If it works, the
    // probe now lies in `other_volume_` and is deleted with it.
    if (::MoveFileExW(probe.value().c_str(), moved.value().c_str(), 0)) {
      GTEST_SKIP() << base << " shares the file system of C:";
    }
    ASSERT_TRUE(base::DeletePathRecursively(probe));
    *path = other_volume_.GetPath();
  }

  // Order matters: `backups_` lies inside `work_` and, being declared later, is destroyed before
  // it.
  base::TempDirScope work_;
  base::TempDirScope backups_;
  base::TempDirScope other_volume_;
  base::FilePath source_;
  base::FilePath destination_;
};

TEST_F(FileConductorTest, DeletingAMissingPathLeavesOnlyABackupUntilTheEnd) {
  {
    FileConductor conductor(backups_.GetPath());
    EXPECT_TRUE(conductor.DeleteEntry(source_));
    // DeleteEntry makes its backup directory before it finds the path missing, hence one empty
    // directory until the destructor runs.
    EXPECT_EQ(CountEntries(backups_.GetPath()), 1);
  }
  EXPECT_EQ(CountEntries(backups_.GetPath()), 0);
}

TEST_F(FileConductorTest, DeleteThenUndoPutsTheTreeBack) {
  MakeSampleTree(source_);
  const TreeSnapshot before = SnapshotTree(source_);
  {
    FileConductor conductor(backups_.GetPath());
    ASSERT_TRUE(conductor.DeleteEntry(source_));
    EXPECT_FALSE(base::PathExists(source_));
    EXPECT_TRUE(conductor.Undo());
    EXPECT_EQ(SnapshotTree(source_), before);
    // Undo has already removed the emptied backup directory, as its creation is the oldest step in
    // the journal.
    EXPECT_EQ(CountEntries(backups_.GetPath()), 0);
  }
  // Destroyed after the undo, it deletes nothing.
  EXPECT_EQ(SnapshotTree(source_), before);
}

TEST_F(FileConductorTest, DeleteStandsAndBackupsGoWhenNotUndone) {
  MakeSampleTree(source_);
  {
    FileConductor conductor(backups_.GetPath());
    ASSERT_TRUE(conductor.DeleteEntry(source_));
    ASSERT_TRUE(conductor.DeleteEntry(work_.GetPath().Append(L"missing")));
    // One backup directory for each call; the second stays empty because its path was missing.
    EXPECT_EQ(CountEntries(backups_.GetPath()), 2);
  }
  EXPECT_FALSE(base::PathExists(source_));
  EXPECT_EQ(CountEntries(backups_.GetPath()), 0);
}

TEST_F(FileConductorTest, CopyOfATreeIsByteIdenticalAndUndoRemovesIt) {
  MakeSampleTree(source_);
  const TreeSnapshot before = SnapshotTree(source_);
  FileConductor conductor(backups_.GetPath());
  // CopyFileW fails on a directory, so the copy goes through TransferContents and journals the
  // directories and files one by one. Undo then deletes the files before the directories that hold
  // them.
  ASSERT_TRUE(conductor.CopyEntry(source_, destination_));
  EXPECT_EQ(SnapshotTree(destination_), before);
  EXPECT_EQ(SnapshotTree(source_), before);
  EXPECT_TRUE(conductor.Undo());
  EXPECT_FALSE(base::PathExists(destination_));
  EXPECT_EQ(SnapshotTree(source_), before);
}

TEST_F(FileConductorTest, CopyNeverOverwritesAFile) {
  WriteTestFile(source_, "new");
  WriteTestFile(destination_, "old");
  base::test::ScopedLogCapture log;
  FileConductor conductor(backups_.GetPath());
  // After the refused copy the conductor tries to list `source_` as a directory, which a plain
  // file does not allow, so the call fails with the destination untouched.
  EXPECT_FALSE(conductor.CopyEntry(source_, destination_));
  EXPECT_TRUE(test::HasLineContaining(log, "Failed to copy "));
  std::string content;
  ASSERT_TRUE(base::ReadFileContents(destination_, &content));
  EXPECT_EQ(content, "old");
}

// Both calls must notice the missing source before a destination directory is created. Transfer
// reports kSourceMissing, which MoveEntry, unlike DeleteEntry, turns into false.
TEST_F(FileConductorTest, MissingSourceFailsMoveAndCopy) {
  FileConductor conductor(backups_.GetPath());
  EXPECT_FALSE(conductor.MoveEntry(source_, destination_, false));
  EXPECT_FALSE(conductor.CopyEntry(source_, destination_));
  EXPECT_FALSE(base::PathExists(destination_));
}

TEST_F(FileConductorTest, MoveOnOneVolumeAndUndo) {
  MakeSampleTree(source_);
  const TreeSnapshot before = SnapshotTree(source_);
  FileConductor conductor(backups_.GetPath());
  // On one volume a single MoveFileExW renames the whole tree. Strict mode then tries to delete
  // the source, gets not found and journals one kMoved entry, which Undo answers with one rename
  // back.
  ASSERT_TRUE(conductor.MoveEntry(source_, destination_, false));
  EXPECT_FALSE(base::PathExists(source_));
  EXPECT_EQ(SnapshotTree(destination_), before);
  EXPECT_TRUE(conductor.Undo());
  EXPECT_EQ(SnapshotTree(source_), before);
  EXPECT_FALSE(base::PathExists(destination_));
}

// MoveFileExW cannot carry a directory to another volume, so the target directory is created, the
// children are transferred one at a time and the source directory is removed last. Undo runs the
// other way: source directory back, children back, target directory removed.
TEST_F(FileConductorTest, MoveToAnotherVolumeGoesChildByChild) {
  base::FilePath other;
  MakeOtherVolumeDirectory(&other);
  if (IsSkipped())
    return;
  // The read-only file has a test of its own below, which does not run under Wine.
  MakeSampleTree(source_, /*with_read_only_file=*/false);
  const TreeSnapshot before = SnapshotTree(source_);
  const base::FilePath target = other.Append(L"moved");
  {
    FileConductor conductor(backups_.GetPath());
    ASSERT_TRUE(conductor.MoveEntry(source_, target, false));
    EXPECT_FALSE(base::PathExists(source_));
    EXPECT_EQ(SnapshotTree(target), before);
    conductor.Undo();
    EXPECT_EQ(SnapshotTree(source_), before);
    EXPECT_FALSE(base::PathExists(target));
  }
  // A move that stands: the source is gone.
  {
    // Starts from the tree that the undo above put back. The destructor must leave the target
    // alone, since MoveEntry does not track its destinations for cleanup.
    FileConductor conductor(backups_.GetPath());
    ASSERT_TRUE(conductor.MoveEntry(source_, target, false));
  }
  EXPECT_EQ(SnapshotTree(target), before);
  EXPECT_FALSE(base::PathExists(source_));
}

// A read-only file moves across volumes too: its copy is made and the source
// loses its read-only attribute to be deleted.
TEST_F(FileConductorTest, ReadOnlyFileMovesToAnotherVolume) {
  SKIP_UNDER_WINE(
      "MoveFileEx with MOVEFILE_COPY_ALLOWED copies a read-only file to "
      "another volume, then fails instead of succeeding with the source left "
      "in place");
  base::FilePath other;
  MakeOtherVolumeDirectory(&other);
  if (IsSkipped())
    return;
  MakeSampleTree(source_);
  const TreeSnapshot before = SnapshotTree(source_);
  const base::FilePath target = other.Append(L"moved");
  FileConductor conductor(backups_.GetPath());
  // MoveFileExW succeeds but leaves the read-only source in place, so Transfer deletes it itself
  // and journals kCopiedAndSourceDeleted. Undo copies the file back and then deletes the read-only
  // copy in the same way.
  ASSERT_TRUE(conductor.MoveEntry(source_, target, false));
  EXPECT_FALSE(base::PathExists(source_));
  EXPECT_EQ(SnapshotTree(target), before);
  conductor.Undo();
  EXPECT_EQ(SnapshotTree(source_), before);
  EXPECT_FALSE(base::PathExists(target));
}

TEST_F(FileConductorTest, DeleteOnAnotherVolumeAndUndo) {
  base::FilePath other;
  MakeOtherVolumeDirectory(&other);
  if (IsSkipped())
    return;
  // The backups stay on the volume of the work directory, so this deletion is itself a move across
  // volumes, child by child.
  const base::FilePath doomed = other.Append(L"doomed");
  MakeSampleTree(doomed, /*with_read_only_file=*/false);
  const TreeSnapshot before = SnapshotTree(doomed);
  {
    FileConductor conductor(backups_.GetPath());
    ASSERT_TRUE(conductor.DeleteEntry(doomed));
    EXPECT_FALSE(base::PathExists(doomed));
    conductor.Undo();
  }
  EXPECT_EQ(SnapshotTree(doomed), before);
  EXPECT_EQ(CountEntries(backups_.GetPath()), 0);
  {
    // This time the deletion stands: the destructor deletes the backup, and the tree is gone from
    // both volumes.
    FileConductor conductor(backups_.GetPath());
    ASSERT_TRUE(conductor.DeleteEntry(doomed));
  }
  EXPECT_FALSE(base::PathExists(doomed));
  EXPECT_EQ(CountEntries(backups_.GetPath()), 0);
}

// A file held open without delete sharing cannot leave its directory on
// another volume: the strict move fails and its undo restores both sides;
// the lenient move copies it and carries on.
TEST_F(FileConductorTest, HeldFileAcrossVolumes) {
  base::FilePath other;
  MakeOtherVolumeDirectory(&other);
  if (IsSkipped())
    return;
  MakeSampleTree(source_, /*with_read_only_file=*/false);
  const TreeSnapshot before = SnapshotTree(source_);
  // Sharing reads but not deletion lets the file be copied and compared while it is open, yet
  // makes deleting it fail.
  const base::FilePath held_path = source_.Append(L"updater.exe");
  base::win::ScopedHandle held(
      ::CreateFileW(held_path.value().c_str(), GENERIC_READ, FILE_SHARE_READ,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held.IsValid());
  const base::FilePath target = other.Append(L"moved");
  {
    FileConductor conductor(backups_.GetPath());
    // The copy of updater.exe is journaled as kCopied before the failure is returned, so Undo
    // deletes just that copy; children that had already moved go back to their places.
    EXPECT_FALSE(conductor.MoveEntry(source_, target, false));
    conductor.Undo();
    EXPECT_EQ(SnapshotTree(source_), before);
    EXPECT_FALSE(base::PathExists(target));
  }
  {
    FileConductor conductor(backups_.GetPath());
    // In lenient mode the held file stays behind, and so does the source directory around it,
    // while the target is complete. Undo then brings the other files back to join it.
    EXPECT_TRUE(conductor.MoveEntry(source_, target, true));
    EXPECT_EQ(SnapshotTree(target), before);
    EXPECT_TRUE(base::PathExists(held_path));
    conductor.Undo();
    EXPECT_FALSE(base::PathExists(target));
  }
  held.Close();
  EXPECT_EQ(SnapshotTree(source_), before);
}

// A file that cannot be put back stays in its backup, also after the
// conductor is gone, and Undo says so.
TEST_F(FileConductorTest, FailedRestoreKeepsTheBackup) {
  WriteTestFile(source_, "new");
  WriteTestFile(destination_, "old");
  // Declared outside the block so that the file is still open when the conductor is destroyed.
  base::win::ScopedHandle held;
  {
    FileConductor conductor(backups_.GetPath());
    ASSERT_TRUE(conductor.DeleteEntry(destination_));
    // The journal now holds, oldest first, the created backup directory, the move of the old file
    // into it and the copy of the new one.
    ASSERT_TRUE(conductor.CopyEntry(source_, destination_));
    // The new copy is held open: it can be neither deleted nor replaced.
    held.Set(::CreateFileW(destination_.value().c_str(), GENERIC_READ,
                           FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held.IsValid());
    base::test::ScopedLogCapture log;
    // Undo starts with the copy, which cannot be deleted. The old file then finds its place taken
    // and cannot move back, and the backup directory is not empty, so it cannot be removed. A
    // failure does not stop the older steps, which is why both messages appear.
    EXPECT_FALSE(conductor.Undo());
    EXPECT_TRUE(test::HasLineContaining(
        log, "DeleteFile failed while reversing copy to "));
    EXPECT_TRUE(test::HasLineContaining(
        log, "MoveFileEx failed while reversing movement of "));
  }
  held.Close();
  std::vector<std::string> kept;
  // Recursive, because the file lies one level down, in the backup directory of its own deletion.
  base::FileEnumerator files(backups_.GetPath(), true,
                             base::FileEnumerator::kFiles);
  for (base::FilePath path = files.Next(); !path.empty(); path = files.Next()) {
    std::string content;
    ASSERT_TRUE(base::ReadFileContents(path, &content));
    kept.push_back(content);
  }
  // Exactly one file with the old bytes: Undo cleared the cleanup list, so the destructor did not
  // delete the backup.
  EXPECT_EQ(kept, std::vector<std::string>{"old"});
}

TEST_F(FileConductorTest, CopyTreeItemReplacesAndUndoRestores) {
  MakeSampleTree(source_);
  // This file exists only at the destination, so equal snapshots after the run show that the old
  // tree was replaced rather than merged with the new one.
  WriteTestFile(destination_.Append(L"old.txt"), "old");
  const TreeSnapshot old_destination = SnapshotTree(destination_);
  const TreeSnapshot new_destination = SnapshotTree(source_);
  {
    CopyTreeWorkItem item(source_, destination_, backups_.GetPath());
    ASSERT_TRUE(ExecuteWorkItem(&item));
    EXPECT_EQ(SnapshotTree(destination_), new_destination);
    RollbackWorkItem(&item);
    EXPECT_EQ(SnapshotTree(destination_), old_destination);
  }
  EXPECT_EQ(CountEntries(backups_.GetPath()), 0);
  {
    // The same run without a rollback: the new tree stays, and the backup of the old one must go
    // with the item.
    CopyTreeWorkItem item(source_, destination_, backups_.GetPath());
    ASSERT_TRUE(ExecuteWorkItem(&item));
  }
  EXPECT_EQ(SnapshotTree(destination_), new_destination);
  EXPECT_EQ(CountEntries(backups_.GetPath()), 0);
}

TEST_F(FileConductorTest, MoveTreeItemWithDuplicateCheck) {
  MakeSampleTree(source_);
  MakeSampleTree(destination_);
  // Same size, other bytes: still a duplicate.
  WriteTestFile(destination_.Append(L"sub").Append(L"deeper").Append(L"b.dat"),
                "c");
  const TreeSnapshot source_before = SnapshotTree(source_);
  const TreeSnapshot destination_before = SnapshotTree(destination_);
  {
    MoveTreeWorkItem item(source_, destination_, backups_.GetPath(),
                          {.check_duplicates = true});
    ASSERT_TRUE(ExecuteWorkItem(&item));
    // The destination passes as a duplicate, so the source is merely deleted and the destination
    // keeps its own byte in b.dat.
    EXPECT_FALSE(base::PathExists(source_));
    EXPECT_EQ(SnapshotTree(destination_), destination_before);
    RollbackWorkItem(&item);
    EXPECT_EQ(SnapshotTree(source_), source_before);
  }
  {
    // Without the check the source's version of b.dat must win. The rollback then has to restore
    // two trees, which shows in separate snapshots because they differ in that file.
    MoveTreeWorkItem item(source_, destination_, backups_.GetPath(),
                          {.check_duplicates = false});
    ASSERT_TRUE(ExecuteWorkItem(&item));
    EXPECT_EQ(SnapshotTree(destination_), source_before);
    RollbackWorkItem(&item);
    EXPECT_EQ(SnapshotTree(source_), source_before);
    EXPECT_EQ(SnapshotTree(destination_), destination_before);
  }
  EXPECT_EQ(CountEntries(backups_.GetPath()), 0);
}

TEST_F(FileConductorTest, DeleteFileTreeItem) {
  // DeleteEntry has a CHECK for an absolute path, which an empty one would fail, so the item has
  // to succeed without calling it. The empty backup directory confirms that no deletion was
  // started.
  DeleteFileTreeWorkItem empty(base::FilePath(), backups_.GetPath());
  EXPECT_TRUE(ExecuteWorkItem(&empty));
  EXPECT_EQ(CountEntries(backups_.GetPath()), 0);

  MakeSampleTree(source_);
  const TreeSnapshot before = SnapshotTree(source_);
  // Held by pointer so that the item can be destroyed before the last comparison: its destructor
  // must not delete the tree that the rollback restored.
  auto item =
      std::make_unique<DeleteFileTreeWorkItem>(source_, backups_.GetPath());
  ASSERT_TRUE(ExecuteWorkItem(item.get()));
  EXPECT_FALSE(base::PathExists(source_));
  RollbackWorkItem(item.get());
  EXPECT_EQ(SnapshotTree(source_), before);
  item.reset();
  EXPECT_EQ(SnapshotTree(source_), before);
}

TEST_F(FileConductorTest, DuplicateTreeDetectorCases) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas capture nothing. All but the last build
    // the same sample tree as the source and may then alter one detail.
    void (*make_destination)(const base::FilePath& destination);
    bool expected;
  };
  const Case cases[] = {
      {"identical", [](const base::FilePath& d) { MakeSampleTree(d); }, true},
      {"extra files at the destination",
       [](const base::FilePath& d) {
         MakeSampleTree(d);
         WriteTestFile(d.Append(L"extra"), "x");
       },
       true},
      {"same size, other bytes",
       [](const base::FilePath& d) {
         MakeSampleTree(d);
         // Rewritten with nothing, the file keeps its size of 0, and b.dat gets a different byte
         // of the same length, so the sizes still agree.
         WriteTestFile(d.Append(L"empty.txt"), "");
         WriteTestFile(d.Append(L"sub").Append(L"deeper").Append(L"b.dat"),
                       "z");
       },
       true},
      {"a file missing",
       [](const base::FilePath& d) {
         MakeSampleTree(d);
         ASSERT_TRUE(base::DeleteFile(d.Append(L"empty.txt")));
       },
       false},
      {"a size differs",
       [](const base::FilePath& d) {
         MakeSampleTree(d);
         // Ten bytes now stand against 0 in the source.
         WriteTestFile(d.Append(L"empty.txt"), "now longer");
       },
       false},
      {"a directory where a file was",
       [](const base::FilePath& d) {
         MakeSampleTree(d);
         // The name stays but the kind changes, so a test for mere existence would wrongly accept
         // it.
         ASSERT_TRUE(base::DeleteFile(d.Append(L"empty.txt")));
         ASSERT_TRUE(base::CreateDirectory(d.Append(L"empty.txt")));
       },
       false},
      {"no destination", [](const base::FilePath&) {}, false},
  };
  MakeSampleTree(source_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new random name for each case keeps the destination of one from affecting the next.
    const base::FilePath destination = work_.GetPath().Append(
        base::ConvertUTF8ToWide(base::GenerateRandomUuidString()));
    c.make_destination(destination);
    EXPECT_EQ(DuplicateTreeDetector(source_, destination), c.expected);
  }
  // A missing source must not pass as an empty tree, which would match anything and let a move
  // report success.
  EXPECT_FALSE(DuplicateTreeDetector(work_.GetPath().Append(L"none"), source_));
}

}  // namespace
}  // namespace installer
