#include "mojo/core/test/portal_script.h"

#include <string>

#include "gtest/gtest.h"
#include "mojo/core/test/mojo_test_base.h"

namespace mojo::core::test {
namespace {

using PortalScriptTest = MojoTestBase;

// The write consumes the message whatever its result: a refused write must
// not free it a second time. Repeated so that a second free would meet a
// slot that has been handed out again.
TEST_F(PortalScriptTest, WriteToAClosedPeerReportsWithoutFreeingTwice) {
  for (int i = 0; i < 64; ++i) {
    auto [a, b] = CreatePipe();
    ASSERT_EQ(t_.Close(b), MOJO_RESULT_OK);
    EXPECT_EQ(WriteScriptMessage(t_, a, {"command " + std::to_string(i), {}}),
              MOJO_RESULT_FAILED_PRECONDITION);
    ASSERT_EQ(t_.Close(a), MOJO_RESULT_OK);
  }
  // Messages still go through afterwards.
  auto [a, b] = CreatePipe();
  ASSERT_EQ(WriteScriptMessage(t_, a, {"after", {}}), MOJO_RESULT_OK);
  ScriptMessage read;
  ASSERT_TRUE(ReadScriptMessage(t_, b, &read));
  EXPECT_EQ(read.text, "after");
  t_.Close(a);
  t_.Close(b);
}

}  // namespace
}  // namespace mojo::core::test
