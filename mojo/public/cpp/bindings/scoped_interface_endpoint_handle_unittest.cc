/*
 * Checks the interface id constants and which handle operations report a close to the controller.
 * A recording controller hands out handles with chosen ids and lists each close with its id and
 * reason, so a test can tell a missing close from a doubled one. The cases cover explicit reset,
 * destruction, moving, and assigning over a handle that is still open.
 */
#include "mojo/public/cpp/bindings/scoped_interface_endpoint_handle.h"

#include "gtest/gtest.h"
#include "mojo/public/cpp/bindings/test/recording_group_controller.h"

namespace mojo {
namespace {

TEST(InterfaceIdTest, Constants) {
  EXPECT_EQ(kPrimaryInterfaceId, 0u);
  EXPECT_EQ(kInvalidInterfaceId, 0xFFFFFFFFu);
  EXPECT_EQ(kInterfaceIdNamespaceBit, 0x80000000u);
  EXPECT_TRUE(IsValidInterfaceId(0));
  EXPECT_FALSE(IsValidInterfaceId(kInvalidInterfaceId));
  // The top bit alone decides: 0x80000001 has it, 1 does not.
  EXPECT_TRUE(HasInterfaceIdNamespaceBitSet(0x80000001));
  EXPECT_FALSE(HasInterfaceIdNamespaceBitSet(1));
}

TEST(ScopedInterfaceEndpointHandleTest, AnEmptyHandleIsInvalid) {
  ScopedInterfaceEndpointHandle handle;
  EXPECT_FALSE(handle.IsValid());
  EXPECT_EQ(handle.id(), kInvalidInterfaceId);
  EXPECT_EQ(handle.group_controller(), nullptr);
}

TEST(ScopedInterfaceEndpointHandleTest, ResetWithReasonClosesOnce) {
  auto controller = base::MakeSharedRef<test::RecordingGroupController>();
  {
    ScopedInterfaceEndpointHandle handle = controller->MakeHandle(3);
    EXPECT_TRUE(handle.IsValid());
    EXPECT_EQ(handle.id(), 3u);
    EXPECT_EQ(handle.group_controller(), controller.get());
    handle.ResetWithReason(42, "gone");
    EXPECT_FALSE(handle.IsValid());
  }
  // Checked after the scope ends, so a second close from the destructor would show up here as an
  // extra entry.
  ASSERT_EQ(controller->closed().size(), 1u);
  EXPECT_EQ(controller->closed()[0].id, 3u);
  EXPECT_EQ(controller->closed()[0].reason, (DisconnectReason{42, "gone"}));
}

TEST(ScopedInterfaceEndpointHandleTest, DestructionClosesWithoutAReason) {
  auto controller = base::MakeSharedRef<test::RecordingGroupController>();
  { ScopedInterfaceEndpointHandle handle = controller->MakeHandle(5); }
  ASSERT_EQ(controller->closed().size(), 1u);
  EXPECT_EQ(controller->closed()[0].id, 5u);
  EXPECT_FALSE(controller->closed()[0].reason.has_value());
}

TEST(ScopedInterfaceEndpointHandleTest, AMovedFromHandleCallsNothing) {
  auto controller = base::MakeSharedRef<test::RecordingGroupController>();
  ScopedInterfaceEndpointHandle target;
  {
    ScopedInterfaceEndpointHandle source = controller->MakeHandle(7);
    target = std::move(source);
    EXPECT_FALSE(source.IsValid());
    EXPECT_EQ(source.id(), kInvalidInterfaceId);
  }
  // The source left its scope holding an empty state, so its destructor had no endpoint to report.
  EXPECT_TRUE(controller->closed().empty());
  EXPECT_EQ(target.id(), 7u);
  // Assigning over a valid handle closes it first.
  target = controller->MakeHandle(8);
  // Endpoint 8 is still open in the target, so 7 is the one entry.
  ASSERT_EQ(controller->closed().size(), 1u);
  EXPECT_EQ(controller->closed()[0].id, 7u);
}

}  // namespace
}  // namespace mojo
