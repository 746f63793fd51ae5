/*
 * Places child programs in version directories, runs the wake-all mode over them and reads back
 * from the children's record which were started and with what switches. It works in the directory
 * GetInstallDirectory gives for the user scope, where an updater may already be installed, so it
 * checks beforehand what is there and deletes the placed programs at the end.
 */
#include "brisel/updater/app/app_wakeall.h"

#include <windows.h>

#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/process/process.h"
#include "brisel/updater/app/test/mode_test_util.h"
#include "brisel/updater/updater_version.h"
#include "brisel/updater/util/util.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

using AppWakeAllTest = test::ModeTest;

// Crashpad is no version; a version that never ends holds up the next one
// only for the wait.
TEST_F(AppWakeAllTest, WakesEachVersionDirectoryOneAtATime) {
  const std::optional<base::FilePath> install =
      GetInstallDirectory(UpdaterScope::kUser);
  ASSERT_TRUE(install);
  const base::FilePath own = install->AppendUTF8(kUpdaterVersion);
  if (base::PathExists(own.Append(L"updater.exe"))) {
    GTEST_SKIP() << "an updater is installed in " << own;
  }
  const std::vector<std::string> versions = {"1.2", "1.3.0.7"};
  for (const std::string& version : versions) {
    ASSERT_FALSE(base::PathExists(install->AppendUTF8(version)));
  }
  // Taken before PlaceChild fills the directory; it decides at the end whether the whole directory
  // or only the placed program is deleted.
  const bool had_crashpad = base::PathExists(install->Append(L"Crashpad"));
  test::PlaceChild(install->AppendUTF8("1.2").Append(L"updater.exe"));
  test::PlaceChild(install->AppendUTF8("1.3.0.7").Append(L"updater.exe"));
  // Makes this child keep running, so the 2 second wait below has to run out.
  ASSERT_TRUE(
      base::WriteFile(install->AppendUTF8("1.3.0.7").Append(L"hang"), {}));
  test::PlaceChild(own.Append(L"updater.exe"));
  test::PlaceChild(install->Append(L"Crashpad").Append(L"updater.exe"));

  test::ChildRecord record;
  EXPECT_EQ(MakeAppWakeAll(base::Seconds(2))->Run(), 0);

  std::vector<std::string> woken;
  for (const std::string& line : record.Lines()) {
    EXPECT_NE(line.find("updater.exe\" --wake"), std::string::npos) << line;
    EXPECT_EQ(line.find("--system"), std::string::npos) << line;
    for (const std::string& name :
         {std::string("1.2"), std::string("1.3.0.7"),
          std::string(kUpdaterVersion), std::string("Crashpad")}) {
      if (line.find("\\" + name + "\\updater.exe") != std::string::npos) {
        woken.push_back(name);
      }
    }
    // The one still running is ended here.
    if (line.find("1.3.0.7") != std::string::npos) {
      // The line starts with the child's process id; std::stoul stops at the first character that
      // is no digit.
      base::Process::OpenForTermination(std::stoul(line)).Terminate(0, true);
    }
  }
  // Sorted because the order of waking is not checked; a version woken twice would still show as a
  // duplicate.
  std::sort(woken.begin(), woken.end());
  EXPECT_EQ(woken, (std::vector<std::string>{"1.2", "1.3.0.7",
                                             std::string(kUpdaterVersion)}));

  for (const std::string& version : versions) {
    EXPECT_TRUE(base::DeletePathRecursively(install->AppendUTF8(version)));
  }
  EXPECT_TRUE(base::DeleteFile(own.Append(L"updater.exe")));
  if (had_crashpad) {
    EXPECT_TRUE(
        base::DeleteFile(install->Append(L"Crashpad").Append(L"updater.exe")));
  } else {
    EXPECT_TRUE(base::DeletePathRecursively(install->Append(L"Crashpad")));
  }
}

}  // namespace
}  // namespace updater
