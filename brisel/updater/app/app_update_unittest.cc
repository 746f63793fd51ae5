#include "brisel/updater/app/app_update.h"

#include "brisel/updater/app/app_uninstall.h"
#include "brisel/updater/app/app_uninstall_self.h"
#include "brisel/updater/app/mode_util.h"
#include "brisel/updater/app/test/mode_test_util.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

using SetupLockTest = test::ModeTest;

// Another process of this version holds the setup lock for longer than the
// 5 seconds a mode waits: update, uninstall and uninstall-self give up.
TEST_F(SetupLockTest, ModesUnderTheSetupLockGiveUpWith75075) {
  test::ScopedSwitches system({{"system", ""}});
  test::SetupLockHolder holder(UpdaterScope::kSystem);
  ASSERT_TRUE(holder.held());
  EXPECT_EQ(MakeAppUpdate()->Run(), kErrorFailedToLockSetupMutex);
  EXPECT_EQ(MakeAppUninstallSelf()->Run(), kErrorFailedToLockSetupMutex);
  {
    test::ScopedSwitches uninstall({{"uninstall", ""}});
    EXPECT_EQ(MakeAppUninstall()->Run(), kErrorFailedToLockSetupMutex);
  }
}

}  // namespace
}  // namespace updater
