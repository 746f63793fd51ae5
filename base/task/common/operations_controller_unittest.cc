/*
 * Drives the controller through its states: rejecting, accepting, shut down. Permits tested
 * directly in a condition are temporaries that end with that expression; those that must stay in
 * flight are held on the heap so that each can be released at a chosen moment.
 */
#include "base/task/common/operations_controller.h"

#include <atomic>
#include <thread>

#include "base/threading/platform_thread.h"
#include "gtest/gtest.h"

namespace base::internal {
namespace {

TEST(OperationsControllerTest, RefusesBeforeAcceptingAndUnwindsAttempts) {
  OperationsController controller;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(controller.TryBegin());
  }
  EXPECT_TRUE(controller.StartAccepting());
  // This permit ends within the statement, so the shutdown below finds a count of zero.
  EXPECT_TRUE(controller.TryBegin());
  // No attempt is left counted: shutdown does not wait.
  controller.ShutdownAndWaitForZeroOperations();
  EXPECT_FALSE(controller.TryBegin());
}

TEST(OperationsControllerTest, StartAcceptingWithoutAttemptsReturnsFalse) {
  OperationsController controller;
  EXPECT_FALSE(controller.StartAccepting());
}

TEST(OperationsControllerTest, ShutdownWaitsForOperationsInFlight) {
  OperationsController controller;
  controller.StartAccepting();
  auto first = std::make_unique<OperationsController::OperationPermit>(
      controller.TryBegin());
  auto second = std::make_unique<OperationsController::OperationPermit>(
      controller.TryBegin());
  ASSERT_TRUE(*first && *second);
  std::atomic<bool> shut_down{false};
  std::thread waiter([&] {
    controller.ShutdownAndWaitForZeroOperations();
    shut_down = true;
  });
  // A post attempted meanwhile is refused and does not hold shutdown back.
  while (controller.TryBegin()) {
    // The loop leaves once the waiter has set the shutdown flag, so the releases below are sure to
    // happen during shutdown.
    PlatformThread::Sleep(Milliseconds(1));
  }
  first.reset();
  // Gives a shutdown that wrongly returned after the first release time to show itself.
  PlatformThread::Sleep(Milliseconds(20));
  EXPECT_FALSE(shut_down);
  second.reset();
  waiter.join();
  EXPECT_TRUE(shut_down);
}

TEST(OperationsControllerTest, SecondShutdownDoesNothing) {
  OperationsController controller;
  controller.StartAccepting();
  controller.ShutdownAndWaitForZeroOperations();
  controller.ShutdownAndWaitForZeroOperations();
  EXPECT_FALSE(controller.TryBegin());
}

}  // namespace
}  // namespace base::internal
