// The launcher of every test executable.
#include "base/test/death_test_start.h"
#include "gtest/gtest.h"

int main(int argc, char** argv) {
  base::test::RetryFailedDeathTestStarts();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
