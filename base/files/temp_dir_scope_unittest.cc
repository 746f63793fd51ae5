/*
 * Exercises TempDirScope on the real disk: creating, taking over, deleting and letting go of a
 * directory. Inner blocks end a scope early so that the test can look at the disk after the
 * destructor has run.
 */
#include "base/files/temp_dir_scope.h"

#include "base/files/file_util.h"
#include "base/files/temp_file_util.h"
#include "gtest/gtest.h"

namespace base {
namespace {

std::span<const uint8_t> Bytes(std::string_view text) {
  return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(TempDirScopeTest, RemovesItsDirectoryWithTheContents) {
  FilePath path;
  {
    TempDirScope scope;
    ASSERT_TRUE(scope.CreateUniqueTempDir(ScopedDirPrefix()));
    path = scope.GetPath();
    EXPECT_TRUE(DirectoryExists(path));
    // A find result of 0 means that the name starts with the prefix.
    EXPECT_EQ(0u, path.BaseName().value().find(L"scoped_dir"));
    ASSERT_TRUE(WriteFile(path.Append(L"f"), Bytes("x")));
    ASSERT_TRUE(CreateDirectory(path.Append(L"sub").Append(L"deep")));
  }
  EXPECT_FALSE(PathExists(path));
}

TEST(TempDirScopeTest, OwnsOneDirectoryAtATime) {
  TempDirScope scope;
  EXPECT_FALSE(scope.IsValid());
  EXPECT_FALSE(scope.Delete());
  ASSERT_TRUE(scope.CreateUniqueTempDir());
  EXPECT_FALSE(scope.CreateUniqueTempDir());
  // Set checks ownership before it touches the disk, so this refused call creates nothing.
  EXPECT_FALSE(scope.Set(scope.GetPath().Append(L"x")));
  EXPECT_FALSE(scope.CreateUniqueTempDirUnderPath(scope.GetPath()));
  const FilePath path = scope.GetPath();
  EXPECT_TRUE(scope.Delete());
  EXPECT_FALSE(scope.IsValid());
  EXPECT_FALSE(PathExists(path));
}

TEST(TempDirScopeTest, SetTakesOverAnExistingDirectory) {
  TempDirScope outer;
  ASSERT_TRUE(outer.CreateUniqueTempDir());
  const FilePath existing = outer.GetPath().Append(L"existing");
  ASSERT_TRUE(CreateDirectory(existing));
  // The file was there before the scope took over, and it must go with the directory all the same.
  ASSERT_TRUE(WriteFile(existing.Append(L"f"), Bytes("x")));
  {
    TempDirScope scope;
    EXPECT_TRUE(scope.Set(existing));
    EXPECT_EQ(existing, scope.GetPath());
  }
  EXPECT_FALSE(PathExists(existing));

  // A missing directory is created.
  TempDirScope created;
  EXPECT_TRUE(created.Set(outer.GetPath().Append(L"new").Append(L"deep")));
  EXPECT_TRUE(DirectoryExists(created.GetPath()));
}

TEST(TempDirScopeTest, CreatesUnderAGivenBaseAndItsParents) {
  TempDirScope outer;
  ASSERT_TRUE(outer.CreateUniqueTempDir());
  TempDirScope scope;
  // Neither "a" nor "b" exists yet, so the base has to be created together with its parent.
  const FilePath base = outer.GetPath().Append(L"a").Append(L"b");
  ASSERT_TRUE(scope.CreateUniqueTempDirUnderPath(base, L"p"));
  EXPECT_EQ(base, scope.GetPath().DirName());
  EXPECT_EQ(0u, scope.GetPath().BaseName().value().find(L"p"));
}

TEST(TempDirScopeTest, TakeKeepsTheDirectory) {
  FilePath taken;
  {
    TempDirScope scope;
    ASSERT_TRUE(scope.CreateUniqueTempDir());
    taken = scope.Take();
    EXPECT_FALSE(scope.IsValid());
  }
  EXPECT_TRUE(DirectoryExists(taken));
  // After Take no scope owns the directory, so the test removes it itself.
  EXPECT_TRUE(DeletePathRecursively(taken));
}

}  // namespace
}  // namespace base
