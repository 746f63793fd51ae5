/*
 * Tests the wait registry and its two clients, SyncPipeWatcher and SyncEventWaiter, on the
 * fixture's thread. After the first case, which only compares registries, each case registers
 * callbacks, makes a pipe or event ready before the wait or from a second thread, and then blocks
 * in Wait or SyncWatch. The callbacks run inside that blocked call and end it by setting a stop
 * flag or destroying the waiter. They are bound to pointers to locals of the test body, so those
 * locals must exist for as long as a callback can run.
 */
#include "mojo/public/cpp/bindings/sync_wait_registry.h"

#include <memory>
#include <optional>
#include <vector>

#include "base/functional/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread.h"
#include "gtest/gtest.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"

namespace mojo {
namespace {

using SyncWaitRegistryTest = test::BindingsTest;

TEST_F(SyncWaitRegistryTest, OneRegistryPerSequence) {
  base::SharedRef<SyncWaitRegistry> first = SyncWaitRegistry::Current();
  base::SharedRef<SyncWaitRegistry> second = SyncWaitRegistry::Current();
  EXPECT_EQ(first.get(), second.get());

  // Only compared, never dereferenced: the reference it is taken from is a temporary on the other
  // thread. `first` still holds its registry at the comparison, so that address can't have been
  // reused for the other one.
  SyncWaitRegistry* on_other_thread = nullptr;
  base::Thread other("other");
  ASSERT_TRUE(other.Start());
  base::WaitableEvent done;
  other.task_runner()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](SyncWaitRegistry** out, base::WaitableEvent* done) {
                       *out = SyncWaitRegistry::Current().get();
                       done->Signal();
                     },
                     &on_other_thread, &done));
  // Orders the other thread's write to on_other_thread before the read below.
  done.Wait(FROM_HERE);
  other.Stop();
  EXPECT_NE(on_other_thread, first.get());
}

TEST_F(SyncWaitRegistryTest, AWaitServicesRegisteredPipesUntilAFlagIsSet) {
  auto [a, b] = CreatePipe();
  auto registry = SyncWaitRegistry::Current();
  bool stop = false;
  std::vector<std::string> read;
  ASSERT_TRUE(registry->RegisterHandle(
      b, MOJO_HANDLE_SIGNAL_READABLE,
      base::BindRepeating(
          [](MojoHandle pipe, std::vector<std::string>* read, bool* stop,
             MojoResult result) {
            ASSERT_EQ(result, MOJO_RESULT_OK);
            std::optional<std::string> bytes = test::ReadRawMessage(pipe);
            // Nothing to read leaves the stop flag as it was, so the wait goes on.
            if (!bytes)
              return;
            read->push_back(*bytes);
            *stop = *bytes == "last";
          },
          b, &read, &stop)));
  EXPECT_FALSE(registry->RegisterHandle(b, MOJO_HANDLE_SIGNAL_READABLE,
                                        base::BindRepeating([](MojoResult) {})))
      << "once per handle";

  // Both messages are queued before the wait, and the callback takes one per run: the first run
  // reads "first" and leaves stop false, the second reads "last" and sets it.
  ASSERT_EQ(test::WriteRawMessage(a, "first"), MOJO_RESULT_OK);
  ASSERT_EQ(test::WriteRawMessage(a, "last"), MOJO_RESULT_OK);
  const bool* flags[] = {&stop};
  EXPECT_TRUE(registry->Wait(flags));
  EXPECT_EQ(read, (std::vector<std::string>{"first", "last"}));
  // Unregistered while the handle is still open, so the registry has no callback left for it when
  // it closes.
  registry->UnregisterHandle(b);
  MojoClose(a);
  MojoClose(b);
}

TEST_F(SyncWaitRegistryTest, EveryCallbackOfAnEventRunsAndMayUnsubscribe) {
  auto registry = SyncWaitRegistry::Current();
  base::WaitableEvent event;
  bool stop = false;
  int first_runs = 0;
  int second_runs = 0;
  // Starts empty because the callback needs this address before RegisterEvent has returned a
  // subscription to store.
  std::optional<SyncWaitRegistry::EventSubscription> first;
  first.emplace(registry->RegisterEvent(
      &event, base::BindRepeating(
                  [](std::optional<SyncWaitRegistry::EventSubscription>* self,
                     int* runs) {
                    ++*runs;
                    self->reset();  // removes itself while the list runs
                  },
                  &first, &first_runs)));
  SyncWaitRegistry::EventSubscription second = registry->RegisterEvent(
      &event,
      base::BindRepeating([](int* runs, bool* stop) { *stop = ++*runs == 2; },
                          &second_runs, &stop));
  event.Signal();  // manual: stays signalled for both rounds
  const bool* flags[] = {&stop};
  // In round one both callbacks run and second_runs becomes 1, so stop stays false. In round two
  // only the second is left; its count reaches 2 and stop turns true.
  EXPECT_TRUE(registry->Wait(flags));
  EXPECT_EQ(first_runs, 1);
  EXPECT_EQ(second_runs, 2);
}

TEST_F(SyncWaitRegistryTest, AWaiterDestroyedByItsCallbackEndsItsWatch) {
  base::WaitableEvent event;
  std::unique_ptr<SyncEventWaiter> waiter;
  waiter = std::make_unique<SyncEventWaiter>(
      &event,
      base::BindRepeating(
          [](std::unique_ptr<SyncEventWaiter>* owner) { owner->reset(); },
          &waiter));
  event.Signal();
  // With no stop flags, only the waiter's own destruction can end this watch.
  EXPECT_FALSE(waiter->SyncWatch({}));
  EXPECT_EQ(waiter, nullptr);
}

TEST_F(SyncWaitRegistryTest, APipeWatcherWakesAnEventWaitOnItsSequence) {
  // A sync wait on an event still services the sequence's pipes.
  auto [a, b] = CreatePipe();
  base::WaitableEvent reply;
  bool pipe_serviced = false;
  SyncPipeWatcher pipe_watcher(b, MOJO_HANDLE_SIGNAL_READABLE,
                               base::BindRepeating(
                                   [](MojoHandle pipe, bool* serviced,
                                      base::WaitableEvent* reply, MojoResult) {
                                     if (test::ReadRawMessage(pipe)) {
                                       *serviced = true;
                                       reply->Signal();
                                     }
                                   },
                                   b, &pipe_serviced, &reply));
  pipe_watcher.AllowWakeups();
  bool got_reply = false;
  SyncEventWaiter waiter(
      &reply, base::BindRepeating([](bool* got) { *got = true; }, &got_reply));
  base::Thread writer("writer");
  ASSERT_TRUE(writer.Start());
  writer.task_runner()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](MojoHandle pipe) {
                       EXPECT_EQ(test::WriteRawMessage(pipe, "wake"),
                                 MOJO_RESULT_OK);
                     },
                     a));
  const bool* flags[] = {&got_reply};
  // The write makes b readable, the pipe callback reads it and signals reply, and the waiter's
  // callback then sets got_reply, which ends the watch.
  EXPECT_TRUE(waiter.SyncWatch(flags));
  EXPECT_TRUE(pipe_serviced);
  // Joins the writer before the pipe its task uses is closed.
  writer.Stop();
  MojoClose(a);
  MojoClose(b);
}

}  // namespace
}  // namespace mojo
