/*
 * Runs the update client's shared helpers against fixed inputs and against the real file system.
 * The id and validity tests are plain tables of input and expected output. The retry tests count
 * calls through CountingOperation and pauses through ScopedRetrySleepForTesting, which has to be
 * alive before the helper runs and gives the real pause back when it dies. The directory tests
 * each work under their own temporary root, and two of them use a child process that keeps a file
 * open, to get a deletion that fails until the holder lets go.
 */
#include "components/update_client/utils.h"

#include <windows.h>

#include <array>
#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/files/test/child_process.h"
#include "base/functional/bind.h"
#include "base/strings/crx_id.h"
#include "base/strings/utf_string_conversions.h"
#include "base/system/sys_info.h"
#include "base/test/sample_app_id.h"
#include "base/time/time.h"
#include "base/win/scoped_handle.h"
#include "components/update_client/crx_component.h"
#include "crypto/sha2.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

// The high digit of a byte comes first: 0x1e gives 1 = "b" and 14 = "o". Bytes 0 to 2 therefore
// make "aappbo", byte 15 (0x9a) makes the last two letters "jk", and the twelve zero bytes between
// them are the 24 letters "a".
TEST(UpdateClientUtilsTest, CrxIdFromHashWritesOneLetterPerNibble) {
  std::array<uint8_t, 32> hash = {};
  hash[0] = 0x00;
  hash[1] = 0xff;
  hash[2] = 0x1e;
  hash[15] = 0x9a;
  hash[16] = 0xff;  // Past the 16 bytes that count.
  const std::string id = CrxIdFromHash(hash);
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.substr(0, 6), "aappbo");
  EXPECT_EQ(id.substr(30), "jk");
  EXPECT_EQ(id.substr(6, 24), std::string(24, 'a'));
  EXPECT_TRUE(base::IsValidCrxId(id));
}

// A span of exactly the minimum length has to pass. No byte is zero here, so a skipped one would
// show: 0xab is 10 and 11, hence "kl" sixteen times.
TEST(UpdateClientUtilsTest, CrxIdFromHashOfExactlySixteenBytes) {
  std::array<uint8_t, 16> hash;
  hash.fill(0xab);
  std::string expected;
  for (int i = 0; i < 16; ++i) {
    expected += "kl";
  }
  EXPECT_EQ(CrxIdFromHash(hash), expected);
}

// One byte below the minimum has to end the process. EXPECT_DEATH runs the call in a child
// process, and the suite name ending in DeathTest makes GoogleTest run it before the other suites.
TEST(UpdateClientUtilsDeathTest, CrxIdFromHashNeedsSixteenBytes) {
  const std::array<uint8_t, 15> short_hash = {};
  EXPECT_DEATH(CrxIdFromHash(short_hash), "Check failed: ");
}

// The bytes need not be a complete key, because the helper hashes them without parsing. The first
// check hashes the same bytes again; the second rests on a known digest instead, so it would also
// notice a wrong hash function.
TEST(UpdateClientUtilsTest, CrxIdFromPublicKeyHashesTheKey) {
  const std::vector<uint8_t> key = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07};
  const auto digest = crypto::Sha256Hash(key);
  EXPECT_EQ(CrxIdFromPublicKey(key), CrxIdFromHash(digest));
  // The SHA-256 of the empty input begins e3 b0 c4 42 98 fc 1c 14.
  EXPECT_EQ(CrxIdFromPublicKey({}).substr(0, 16), "odlameecjipmbmbe");
}

// A character that is no digit turns into "a" instead of being dropped, so the length is kept:
// "9G" gives "j" for the 9 and "a" for the G.
TEST(UpdateClientUtilsTest, CrxIdFromHexString) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"", ""},
      {"0f", "ap"},
      {"0123456789abcdef", "abcdefghijklmnop"},
      {"ABCDEF", "klmnop"},
      {"xyz-", "aaaa"},
      {"9G", "ja"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(CrxIdFromHexString(c.in), c.out) << c.in;
  }
}

// The key hash alone gives "bb" for each byte 0x11. It stays set when the app id is added, which
// shows which of the two wins.
TEST(UpdateClientUtilsTest, GetCrxComponentIdPrefersTheAppId) {
  CrxComponent component;
  component.pk_hash.assign(32, 0x11);
  EXPECT_EQ(GetCrxComponentId(component), std::string(32, 'b'));
  component.app_id = ZEMBLA_SAMPLE_APP_ID;
  EXPECT_EQ(GetCrxComponentId(component), component.app_id);
}

// Length is counted in bytes. Both rows with \xc3\xa9 are four bytes long, so they fail because
// the bytes are not ASCII letters, not because of their length.
TEST(UpdateClientUtilsTest, BrandValidity) {
  const struct {
    const char* brand;
    bool valid;
  } kCases[] = {
      {"", true},      {"GGLS", true},        {"gGlS", true},
      {"GGL", false},  {"GGLSS", false},      {"GG1S", false},
      {"GG S", false}, {"GG\xc3\xa9", false}, {"\xc3\xa9\xc3\xa9", false},
      {"GG-S", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IsValidBrand(c.brand), c.valid) << c.brand;
  }
}

// Both limits are tested from both sides: 256 characters pass and 257 fail. An empty value is
// allowed but an empty name is not, and "." is good in a value but not in a name, so the two
// character sets have to stay separate.
TEST(UpdateClientUtilsTest, InstallerAttributeValidity) {
  const std::string name256(256, 'n');
  const std::string value256(256, 'v');
  const struct {
    std::string name;
    std::string value;
    bool valid;
  } kCases[] = {
      {"ap", "stable", true},
      {name256, "", true},
      {name256 + "n", "", false},
      {"", "x", false},
      {"a", "", true},
      {"a", value256, true},
      {"a", value256 + "v", false},
      {"a-b_c", "1.2;3=4$", true},
      {"A9", "-.,;+_=$", true},
      {"a", "with space", false},
      {"a", "with/slash", false},
      {"a.b", "x", false},
      {"a b", "x", false},
      {"a", "\xc3\xa9", false},
      {"a", "x\"", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IsValidInstallerAttribute(c.name, c.value), c.valid)
        << c.name.substr(0, 20) << "=" << c.value.substr(0, 20);
  }
}

TEST(UpdateClientUtilsTest, PlatformTexts) {
  EXPECT_EQ(GetOSShortName(), "win");
  EXPECT_EQ(GetBuildArch(), "x64");
  // This test program is an x64 process; on x64 Windows the architecture is
  // the machine's, and only ARM64 machines answer "arm64".
  const std::string os_arch = base::OperatingSystemArchitecture();
  if (os_arch == "arm64") {
    EXPECT_EQ(GetArchitecture(), "arm64");
  } else {
    EXPECT_EQ(GetArchitecture(), os_arch);
    // An x64 program cannot run on 32-bit Windows, so a machine that is not ARM64 has to be this
    // one.
    EXPECT_EQ(GetArchitecture(), "x86_64");
  }
}

// Counts the calls of an operation that succeeds from call `succeed_at` on
// (never when it is 0).
struct CountingOperation {
  // The call is recorded before the answer is worked out, so the size of `paths` is the number of
  // this call, counted from 1. With `succeed_at` 3 the answers are false, false, true.
  bool Run(const base::FilePath& path) {
    paths.push_back(path);
    return succeed_at != 0 && static_cast<int>(paths.size()) >= succeed_at;
  }
  int succeed_at = 0;
  std::vector<base::FilePath> paths;
};

// Pauses lie between calls, so there is one fewer of them than calls and none after the last: five
// failures take 4 pauses, a success at the third call takes 2. In the row {5, 6} the success would
// come one call too late.
TEST(RetryFileOperationTest, TriesAndPausesAsAsked) {
  const struct {
    int tries;
    int succeed_at;
    bool result;
    int calls;
    int sleeps;
  } kCases[] = {
      {5, 0, false, 5, 4}, {5, 1, true, 1, 0},  {5, 3, true, 3, 2},
      {5, 5, true, 5, 4},  {5, 6, false, 5, 4}, {1, 0, false, 1, 0},
      {2, 2, true, 2, 1},
  };
  for (const auto& c : kCases) {
    // A hook for each row starts its counts at zero, and it is gone before the next row makes its
    // own, since hooks must not nest.
    ScopedRetrySleepForTesting sleep;
    CountingOperation operation{c.succeed_at};
    const base::FilePath path(L"C:\\some\\path");
    EXPECT_EQ(
        RetryFileOperation(base::BindRepeating(&CountingOperation::Run,
                                               base::Unretained(&operation)),
                           path, c.tries, base::Seconds(1)),
        c.result);
    EXPECT_EQ(static_cast<int>(operation.paths.size()), c.calls);
    for (const base::FilePath& p : operation.paths) {
      EXPECT_EQ(p, path);
    }
    EXPECT_EQ(sleep.sleeps(), c.sleeps);
    EXPECT_EQ(sleep.total_sleep(), base::Seconds(c.sleeps));
  }
}

// Three failing tries sleep twice for 20 ms, so at least 40 ms pass. Only the lower bound is
// checked, because a busy machine may take longer.
TEST(RetryFileOperationTest, RealPauseIsTakenWithoutTheTestHook) {
  CountingOperation operation;
  const base::TimeTicks start = base::TimeTicks::Now();
  EXPECT_FALSE(
      RetryFileOperation(base::BindRepeating(&CountingOperation::Run,
                                             base::Unretained(&operation)),
                         base::FilePath(L"x"), 3, base::Milliseconds(20)));
  EXPECT_EQ(operation.paths.size(), 3u);
  EXPECT_GE(base::TimeTicks::Now() - start, base::Milliseconds(40));
}

// Gives each test a new temporary root and helpers that put entries directly under it, which is
// the level DeleteStaleDirectories searches.
class DeleteStaleDirectoriesTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp_.CreateUniqueTempDir()); }

  // The file inside means that deleting the directory has to be recursive. EXPECT_TRUE is used
  // because ASSERT_TRUE does not compile in a function that returns a value.
  base::FilePath MakeDirectory(const wchar_t* name) {
    const base::FilePath path = temp_.GetPath().Append(name);
    EXPECT_TRUE(base::CreateDirectory(path));
    EXPECT_TRUE(base::WriteFile(path.Append(L"content.bin"),
                                std::vector<uint8_t>{1, 2, 3}));
    return path;
  }

  base::FilePath MakeFile(const wchar_t* name) {
    const base::FilePath path = temp_.GetPath().Append(name);
    EXPECT_TRUE(base::WriteFile(path, std::vector<uint8_t>{4}));
    return path;
  }

  base::TempDirScope temp_;
};

// An entry is spared by its age, by its name or by being a file. The first call spares both
// matching directories by age; the second leaves `other` because of its name and `file`, whose
// name does match, because it is no directory.
TEST_F(DeleteStaleDirectoriesTest, DeletesOnlyMatchingDirectoriesOlderThanAge) {
  const base::FilePath a =
      MakeDirectory(L"QuorviaUpdater_brisel_url_fetcher_a");
  const base::FilePath b =
      MakeDirectory(L"QuorviaUpdater_brisel_url_fetcher_b");
  const base::FilePath other = MakeDirectory(L"Other_brisel_url_fetcher_c");
  const base::FilePath file = MakeFile(L"QuorviaUpdater_brisel_url_fetcher_f");
  const std::wstring pattern = L"QuorviaUpdater_brisel_url_fetcher_*";

  // Created just now: after a day ago.
  DeleteStaleDirectories(temp_.GetPath(), pattern,
                         base::Time::Now() - base::Days(1));
  EXPECT_TRUE(base::DirectoryExists(a));
  EXPECT_TRUE(base::DirectoryExists(b));

  // A limit in the future: all matching directories are older than it.
  DeleteStaleDirectories(temp_.GetPath(), pattern,
                         base::Time::Now() + base::Hours(1));
  EXPECT_FALSE(base::PathExists(a));
  EXPECT_FALSE(base::PathExists(b));
  EXPECT_TRUE(base::DirectoryExists(other));
  EXPECT_TRUE(base::PathExists(other.Append(L"content.bin")));
  EXPECT_TRUE(base::PathExists(file));
}

// The extreme times have to work as limits without overflowing: nothing was created before Min, so
// `a` stays, and it was created before Max, so it goes.
TEST_F(DeleteStaleDirectoriesTest, InfiniteLimits) {
  const base::FilePath a = MakeDirectory(L"p_brisel_url_fetcher_a");
  DeleteStaleDirectories(temp_.GetPath(), L"p_brisel_url_fetcher_*",
                         base::Time::Min());
  EXPECT_TRUE(base::DirectoryExists(a));
  DeleteStaleDirectories(temp_.GetPath(), L"p_brisel_url_fetcher_*",
                         base::Time::Max());
  EXPECT_FALSE(base::PathExists(a));
}

// A root that does not exist has to be taken as one without matches, even with a pattern that fits
// every name.
TEST_F(DeleteStaleDirectoriesTest, MissingRootDoesNothing) {
  DeleteStaleDirectories(temp_.GetPath().Append(L"absent"), L"*",
                         base::Time::Now() + base::Hours(1));
  EXPECT_TRUE(base::DirectoryExists(temp_.GetPath()));
}

TEST_F(DeleteStaleDirectoriesTest, DirectoryHeldByAnotherProcessStays) {
  const base::FilePath held =
      MakeDirectory(L"QuorviaUpdater_brisel_url_fetcher_held");
  const base::FilePath free =
      MakeDirectory(L"QuorviaUpdater_brisel_url_fetcher_free");
  // The child opens the file inside without delete sharing, so neither the
  // file nor its directory can go while it runs.
  base::test::FilesTestChild child;
  // The open flags travel as a decimal number on the child's command line. The wait that follows
  // matters: until the child is ready the file may not be open yet, and the deletion could
  // succeed.
  ASSERT_TRUE(child.Start(
      {L"open", held.Append(L"content.bin").value(),
       std::to_wstring(base::File::kOpenExisting | base::File::kRead)}));
  ASSERT_TRUE(child.WaitUntilReady());

  // Has to stand before the deletion, or the held directory would cost four real seconds.
  ScopedRetrySleepForTesting sleep;
  DeleteStaleDirectories(temp_.GetPath(),
                         L"QuorviaUpdater_brisel_url_fetcher_*",
                         base::Time::Now() + base::Hours(1));
  EXPECT_TRUE(base::PathExists(held.Append(L"content.bin")));
  EXPECT_FALSE(base::PathExists(free));
  // Five tries, one second apart, for the held directory only.
  EXPECT_EQ(sleep.sleeps(), 4);
  EXPECT_EQ(sleep.total_sleep(), base::Seconds(4));

  // The child's handle has to be gone before the next pass, hence the wait for its exit. That pass
  // then shows that a directory which resisted once is still found and deleted later.
  child.Release();
  EXPECT_EQ(child.WaitForExit(), 0);
  DeleteStaleDirectories(temp_.GetPath(),
                         L"QuorviaUpdater_brisel_url_fetcher_*",
                         base::Time::Now() + base::Hours(1));
  EXPECT_FALSE(base::PathExists(held));
}

TEST_F(DeleteStaleDirectoriesTest, RetryFileOperationDeletesOnceReleased) {
  const base::FilePath file = MakeFile(L"busy.bin");
  base::test::FilesTestChild child;
  ASSERT_TRUE(child.Start(
      {L"open", file.value(),
       std::to_wstring(base::File::kOpenExisting | base::File::kRead)}));
  ASSERT_TRUE(child.WaitUntilReady());
  {
    // The inner block ends the hook before the last deletion, which is meant to run with the real
    // pause.
    ScopedRetrySleepForTesting sleep;
    EXPECT_FALSE(RetryFileOperation(base::BindRepeating(&base::DeleteFile),
                                    file, 5, base::Seconds(1)));
    EXPECT_EQ(sleep.sleeps(), 4);
    EXPECT_TRUE(base::PathExists(file));
  }
  child.Release();
  EXPECT_EQ(child.WaitForExit(), 0);
  // With a real (short) pause the file goes at the first try.
  EXPECT_TRUE(RetryFileOperation(base::BindRepeating(&base::DeleteFile), file,
                                 5, base::Milliseconds(1)));
  EXPECT_FALSE(base::PathExists(file));
}

}  // namespace
}  // namespace update_client
