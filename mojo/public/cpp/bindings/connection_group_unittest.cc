/*
 * Checks how strong and weak references drive a group's count and its notifications. The groups
 * post to the test's own task runner, so a notification reaches its counter only after
 * RunUntilIdle, while the count itself can be checked at once. The cases cover copies, weak
 * copies, assignment, moves and a parent held by a child.
 */
#include "mojo/public/cpp/bindings/connection_group.h"

#include "base/functional/bind.h"
#include "base/task/current_task_runner.h"
#include "gtest/gtest.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"

namespace mojo {
namespace {

class ConnectionGroupTest : public testing::Test {
 protected:
  ConnectionGroupRef NewGroup() {
    return ConnectionGroup::Create(
        base::BindRepeating([](int* count) { ++*count; }, &notifications_),
        base::CurrentSequencedTaskRunner());
  }

  // Must exist before NewGroup asks for the current task runner.
  base::SingleThreadTaskExecutor executor_;
  int notifications_ = 0;
};

TEST_F(ConnectionGroupTest, ACopyCountsAndItsReleaseNotifiesOnce) {
  ConnectionGroupRef group = NewGroup();
  EXPECT_EQ(group.type(), ConnectionGroupRef::Type::kWeak);
  EXPECT_TRUE(group.HasZeroRefs());
  {
    ConnectionGroupRef strong = group;
    EXPECT_EQ(strong.type(), ConnectionGroupRef::Type::kStrong);
    EXPECT_FALSE(group.HasZeroRefs());
  }
  EXPECT_TRUE(group.HasZeroRefs());
  EXPECT_EQ(notifications_, 0);  // posted, not run inside the release
  test::RunUntilIdle();
  EXPECT_EQ(notifications_, 1);
  // Rising and falling again posts again.
  { ConnectionGroupRef again = group; }
  test::RunUntilIdle();
  EXPECT_EQ(notifications_, 2);
}

TEST_F(ConnectionGroupTest, WeakReferencesNeitherCountNorNotify) {
  ConnectionGroupRef group = NewGroup();
  {
    ConnectionGroupRef weak = group.WeakCopy();
    EXPECT_EQ(weak.type(), ConnectionGroupRef::Type::kWeak);
    EXPECT_EQ(weak.group(), group.group());
    EXPECT_TRUE(group.HasZeroRefs());
  }
  test::RunUntilIdle();
  EXPECT_EQ(notifications_, 0);
}

TEST_F(ConnectionGroupTest, CopyAssignmentOverTheSameGroupKeepsTheCount) {
  ConnectionGroupRef group = NewGroup();
  ConnectionGroupRef a = group;
  ConnectionGroupRef b = group;
  a = b;  // release, then increment: the count touches 1, never 0
  EXPECT_FALSE(group.HasZeroRefs());
  a = a;  // a self-assignment keeps the group alive and counted
  EXPECT_FALSE(group.HasZeroRefs());
  // The count is 3 here; the two resets bring it to 1, so nothing is posted.
  ConnectionGroupRef only = group;
  a.reset();
  b.reset();
  test::RunUntilIdle();
  EXPECT_EQ(notifications_, 0);
  // The release takes the count from 1 to 0 and posts before the increment restores 1; the posted
  // task is not withdrawn.
  only = only;  // the single strong reference drops to 0 and back
  test::RunUntilIdle();
  EXPECT_EQ(notifications_, 1);
  EXPECT_FALSE(group.HasZeroRefs());
}

TEST_F(ConnectionGroupTest, MovesTransferWithoutCounting) {
  ConnectionGroupRef group = NewGroup();
  ConnectionGroupRef strong = group;
  ConnectionGroupRef moved = std::move(strong);
  EXPECT_FALSE(strong);
  EXPECT_EQ(moved.type(), ConnectionGroupRef::Type::kStrong);
  EXPECT_FALSE(group.HasZeroRefs());
  moved.reset();
  EXPECT_TRUE(group.HasZeroRefs());
}

TEST_F(ConnectionGroupTest, AStrongParentStaysBusyWhileTheChildLives) {
  int parent_notifications = 0;
  ConnectionGroupRef parent = ConnectionGroup::Create(
      base::BindRepeating([](int* count) { ++*count; }, &parent_notifications),
      base::CurrentSequencedTaskRunner());
  {
    // The child has no strong reference of its own, yet its mere existence will hold the parent's
    // count at 1.
    ConnectionGroupRef child = NewGroup();
    child.SetParentGroup(parent);  // a strong copy of the parent
    // Runs the task that stores the parent in the child; until then the task holds the strong
    // copy.
    test::RunUntilIdle();
    EXPECT_FALSE(parent.HasZeroRefs());
  }
  // The child's destructor released the parent at the closing brace; only the notification is
  // still queued.
  EXPECT_TRUE(parent.HasZeroRefs());
  test::RunUntilIdle();
  EXPECT_EQ(parent_notifications, 1);
}

}  // namespace
}  // namespace mojo
