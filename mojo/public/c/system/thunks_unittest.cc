/*
 * Checks how the thunks choose between calling an entry, answering unimplemented and ending the
 * process. One test installs a short hand-made table, one uses the real start-up, and a death test
 * covers the state without a table.
 */
#include "mojo/public/c/system/thunks.h"

#include "gtest/gtest.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"

namespace mojo {
namespace {

int g_serialize_calls = 0;
int g_append_calls = 0;

// Its result differs from both OK and unimplemented, so seeing it proves that the call came
// through.
MojoResult CountingSerialize(MojoMessageHandle, const void*) {
  ++g_serialize_calls;
  return MOJO_RESULT_FAILED_PRECONDITION;
}

MojoResult CountingAppend(MojoMessageHandle,
                          uint32_t,
                          const MojoHandle*,
                          uint32_t,
                          const void*,
                          void**,
                          uint32_t*) {
  ++g_append_calls;
  return MOJO_RESULT_OK;
}

TEST(SystemThunksTest, EntriesPastAShortTableAnswerUnimplemented) {
  MojoSystemThunks table = {};
  // Entry 11 starts at 8 * 11 = 88, below 96; entry 12 starts at 96 and is out.
  table.size = 96;  // entries 1 to 11
  table.SerializeMessage = &CountingSerialize;
  // Set although it lies past the size word, so that only the size check can keep it from being
  // called.
  table.AppendMessageData = &CountingAppend;
  g_serialize_calls = g_append_calls = 0;
  {
    test::ScopedSystemThunks scoped(table);
    EXPECT_EQ(MojoSerializeMessage(1, nullptr),
              MOJO_RESULT_FAILED_PRECONDITION);
    EXPECT_EQ(
        MojoAppendMessageData(1, 8, nullptr, 0, nullptr, nullptr, nullptr),
        MOJO_RESULT_UNIMPLEMENTED);
    // Entry 46 lies far past the table, entry 3 inside but empty.
    EXPECT_EQ(MojoReserveMessageCapacity(1, 8, nullptr),
              MOJO_RESULT_UNIMPLEMENTED);
    EXPECT_EQ(MojoClose(1), MOJO_RESULT_UNIMPLEMENTED);
  }
  EXPECT_EQ(g_serialize_calls, 1);
  EXPECT_EQ(g_append_calls, 0);
}

TEST(SystemThunksTest, TheStartUpInstallsTheWholeTable) {
  test::InitBindingsForTesting();
  // The installed size is cut to this struct, so equality means the core's table is at least as
  // long.
  EXPECT_EQ(MojoGetSystemThunks().size, sizeof(MojoSystemThunks));
  MojoHandle a = 0, b = 0;
  ASSERT_EQ(MojoCreateMessagePipe(nullptr, &a, &b), MOJO_RESULT_OK);
  MojoHandleSignalsState state = {};
  EXPECT_EQ(MojoQueryHandleSignalsState(a, &state), MOJO_RESULT_OK);
  EXPECT_TRUE(state.satisfied_signals & MOJO_HANDLE_SIGNAL_WRITABLE);
  EXPECT_EQ(MojoClose(a), MOJO_RESULT_OK);
  EXPECT_EQ(MojoClose(b), MOJO_RESULT_OK);
  EXPECT_EQ(MojoClose(0), MOJO_RESULT_INVALID_ARGUMENT);
}

// A fresh process of the death test has never installed a table.
TEST(SystemThunksDeathTest, CallsBeforeTheStartUpAreFatal) {
  // A table of size 0 leaves g_thunks as if never installed, so MojoClose takes the fatal path.
  EXPECT_DEATH(
      {
        const MojoSystemThunks empty = {};
        MojoSetSystemThunks(&empty);
        MojoClose(1);
      },
      "thunks.cc:40\\] Mojo has not been initialized in this process. You "
      "must call "
      "mojo::core::Init\\(\\) as an embedder.");
}

}  // namespace
}  // namespace mojo
