#include "brisel/updater/main/updater_main.h"

#include <string_view>

#include "gtest/gtest.h"

namespace updater {
namespace {

TEST(UpdaterMainTest, ForegroundWorkersFollowTheProcessors) {
  struct {
    size_t processors;
    size_t workers;
  } const cases[] = {{1, 3}, {2, 3}, {4, 3}, {5, 4}, {8, 7}, {64, 63}};
  for (const auto& c : cases) {
    EXPECT_EQ(MaxForegroundWorkersFor(c.processors), c.workers)
        << c.processors;
  }
}

TEST(UpdaterMainTest, DefaultVerbosePatternIsTheDocumentedOne) {
  EXPECT_EQ(std::string_view(kDefaultVerboseLogging).size(), 110u);
}

}  // namespace
}  // namespace updater
