#include "brisel/updater/util/util.h"

#include "base/version.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

TEST(UpdaterUserAgentTest, NamesTheUpdaterAndItsVersion) {
  EXPECT_EQ(GetUpdaterUserAgent(base::Version("152.4.0.30")),
            "QuorviaUpdater 152.4.0.30");
}

}  // namespace
}  // namespace updater
