/*
 * Checks that starting the core with ipcz disabled ends the process at a CHECK, before any node is
 * created.
 */
#include "mojo/core/init_mojo_core.h"

#include "base/test/check_death.h"
#include "gtest/gtest.h"

namespace mojo::core {
namespace {

TEST(InitMojoCoreDeathTest, AConfigurationWithoutIpczIsFatal) {
  IpcCoreConfiguration configuration;
  configuration.is_broker_process = true;
  configuration.disable_ipcz = true;
  EXPECT_CHECK_DEATH(InitMojoCore(configuration));
}

}  // namespace
}  // namespace mojo::core
