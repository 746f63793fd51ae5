/*
 * Exercises the wait set over real message pipes, on one thread except where a helper thread
 * signals an event. The tests cover the answers for duplicate and unknown entries, the order and
 * number of handles given back, a wait ended by an event, and a handle closed while in the set.
 * Before each wait something is ready or about to be signalled; otherwise the test would block
 * forever.
 */
#include "mojo/public/cpp/system/handle_wait_set.h"

#include <algorithm>

#include "base/functional/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread.h"
#include "gtest/gtest.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"

namespace mojo {
namespace {

using HandleWaitSetTest = test::BindingsTest;

TEST_F(HandleWaitSetTest, AddingAndRemovingAnswerForDuplicatesAndStrangers) {
  auto [a, b] = CreatePipe();
  HandleWaitSet set;
  base::WaitableEvent event;
  EXPECT_EQ(set.AddEvent(&event), MOJO_RESULT_OK);
  EXPECT_EQ(set.AddEvent(&event), MOJO_RESULT_ALREADY_EXISTS);
  EXPECT_EQ(set.RemoveEvent(&event), MOJO_RESULT_OK);
  EXPECT_EQ(set.RemoveEvent(&event), MOJO_RESULT_NOT_FOUND);

  EXPECT_EQ(set.AddHandle(b, MOJO_HANDLE_SIGNAL_READABLE), MOJO_RESULT_OK);
  EXPECT_EQ(set.AddHandle(b, MOJO_HANDLE_SIGNAL_READABLE),
            MOJO_RESULT_ALREADY_EXISTS);
  // The refused handle must leave no entry behind, which the removal of 0 below confirms.
  EXPECT_EQ(set.AddHandle(MojoHandle{0}, MOJO_HANDLE_SIGNAL_READABLE),
            MOJO_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(set.RemoveHandle(b), MOJO_RESULT_OK);
  EXPECT_EQ(set.RemoveHandle(b), MOJO_RESULT_NOT_FOUND);
  EXPECT_EQ(set.RemoveHandle(MojoHandle{0}), MOJO_RESULT_NOT_FOUND);
  MojoClose(a);
  MojoClose(b);
}

TEST_F(HandleWaitSetTest, ReportsReadyHandlesLowestFirstWithinTheRoomGiven) {
  auto [a1, b1] = CreatePipe();
  auto [a2, b2] = CreatePipe();
  auto [a3, b3] = CreatePipe();
  HandleWaitSet set;
  for (MojoHandle h : {b1, b2, b3})
    ASSERT_EQ(set.AddHandle(h, MOJO_HANDLE_SIGNAL_READABLE), MOJO_RESULT_OK);
  ASSERT_EQ(test::WriteRawMessage(a3, "x"), MOJO_RESULT_OK);
  ASSERT_EQ(test::WriteRawMessage(a1, "x"), MOJO_RESULT_OK);
  MojoClose(a2);  // never readable again: reported as such

  MojoHandle handles[3] = {};
  MojoResult results[3] = {};
  MojoHandleSignalsState states[3] = {};
  base::WaitableEvent unrelated;
  base::WaitableEvent* ready_event = &unrelated;  // overwritten by the wait
  size_t count = 3;
  set.Wait(&ready_event, &count, handles, results, states);
  EXPECT_EQ(ready_event, nullptr);
  ASSERT_EQ(count, 3u);
  // Handle values need not rise in the order the pipes were made, so the expected order is sorted.
  MojoHandle sorted[3] = {b1, b2, b3};
  std::sort(sorted, sorted + 3);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(handles[i], sorted[i]);
    EXPECT_EQ(results[i], sorted[i] == b2 ? MOJO_RESULT_FAILED_PRECONDITION
                                          : MOJO_RESULT_OK);
  }

  // Still ready, and room for one only: one of them is given.
  count = 1;
  // None of the messages was read, so arming is refused again, this time with one blocking event.
  set.Wait(&ready_event, &count, handles, results);
  ASSERT_EQ(count, 1u);
  EXPECT_TRUE(handles[0] == b1 || handles[0] == b2 || handles[0] == b3);
  for (MojoHandle h : {a1, b1, b2, a3, b3})
    MojoClose(h);
}

TEST_F(HandleWaitSetTest, ASignalledEventEndsTheWait) {
  auto [a, b] = CreatePipe();
  HandleWaitSet set;
  base::WaitableEvent event;
  ASSERT_EQ(set.AddEvent(&event), MOJO_RESULT_OK);
  ASSERT_EQ(set.AddHandle(b, MOJO_HANDLE_SIGNAL_READABLE), MOJO_RESULT_OK);
  base::Thread signaller("signaller");
  ASSERT_TRUE(signaller.Start());
  // Signalled once for all three rounds: the event has to stay signalled after a wait has returned
  // it.
  signaller.task_runner()->PostTask(
      FROM_HERE,
      base::BindOnce(&base::WaitableEvent::Signal, base::Unretained(&event)));
  // Waits with the handle event at each place in turn; the signalled event
  // is found whatever the rotation.
  for (int i = 0; i < 3; ++i) {
    base::WaitableEvent* ready_event = nullptr;
    MojoHandle handle = 0;
    MojoResult result = MOJO_RESULT_UNKNOWN;
    size_t count = 1;
    set.Wait(&ready_event, &count, &handle, &result);
    EXPECT_EQ(ready_event, &event);
    // No message was written to the pipe, so only the event may end the wait.
    EXPECT_EQ(count, 0u);
  }
  signaller.Stop();
  MojoClose(a);
  MojoClose(b);
}

TEST_F(HandleWaitSetTest, AHandleClosedInTheSetIsReportedCancelled) {
  auto [a, b] = CreatePipe();
  HandleWaitSet set;
  ASSERT_EQ(set.AddHandle(b, MOJO_HANDLE_SIGNAL_READABLE), MOJO_RESULT_OK);
  // The trap was never armed, yet the cancellation gets through, so Wait finds the entry waiting
  // and does not need to arm.
  MojoClose(b);
  base::WaitableEvent* ready_event = nullptr;
  MojoHandle handle = 0;
  MojoResult result = MOJO_RESULT_UNKNOWN;
  size_t count = 1;
  set.Wait(&ready_event, &count, &handle, &result);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(handle, b);
  EXPECT_EQ(result, MOJO_RESULT_CANCELLED);
  // The cancelled event has already taken the entry out of the set.
  EXPECT_EQ(set.RemoveHandle(b), MOJO_RESULT_NOT_FOUND);
  MojoClose(a);
}

}  // namespace
}  // namespace mojo
