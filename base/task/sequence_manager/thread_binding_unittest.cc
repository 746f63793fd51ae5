/*
 * Checks the thread binding from the bound thread and from a second one. Each helper thread is
 * joined before the main thread goes on, so the order of events is fixed and the plain captured
 * variables are not raced on. The fatal cases leave a foreign run open and expect the next call to
 * fail a CHECK.
 */
#include "base/task/sequence_manager/thread_binding.h"

#include <thread>

#include "base/memory/ref_counted.h"
#include "base/test/check_death.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

TEST(ThreadBindingTest, UnboundBindingIsOnNoThread) {
  auto binding = MakeSharedRef<ThreadBinding>();
  EXPECT_FALSE(binding->IsBound());
  EXPECT_FALSE(binding->IsOnBoundThread());
  // Starts true so that the final check fails if the lambda never stores a result.
  bool on_other = true;
  std::thread other([&] { on_other = binding->IsOnBoundThread(); });
  other.join();
  EXPECT_FALSE(on_other);
}

TEST(ThreadBindingTest, BoundBindingIsOnlyOnTheBindingThread) {
  auto binding = MakeSharedRef<ThreadBinding>();
  binding->BindToCurrentThread();
  EXPECT_TRUE(binding->IsOnBoundThread());
  EXPECT_EQ(binding->bound_thread_id(), PlatformThread::CurrentThreadId());
  bool on_other = true;
  std::thread other([&] { on_other = binding->IsOnBoundThread(); });
  other.join();
  EXPECT_FALSE(on_other);
}

TEST(ThreadBindingTest, ForeignRunIsInSequenceOnlyForItsThread) {
  auto binding = MakeSharedRef<ThreadBinding>();
  binding->BindToCurrentThread();
  std::thread other([&] {
    binding->BeginForeignRun();
    // The check passes here because the recorded foreign thread is the caller itself.
    binding->CheckInSequence();
    binding->EndForeignRun();
  });
  other.join();
  binding->CheckInSequence();
  EXPECT_TRUE(binding->IsOnBoundThread());
}

TEST(ThreadBindingTest, SecondForeignRunIsFatal) {
  auto binding = MakeSharedRef<ThreadBinding>();
  binding->BindToCurrentThread();
  binding->BeginForeignRun();
  EXPECT_CHECK_DEATH(binding->BeginForeignRun());
  binding->EndForeignRun();
}

TEST(ThreadBindingTest, EndingAnotherThreadsForeignRunIsFatal) {
  auto binding = MakeSharedRef<ThreadBinding>();
  binding->BindToCurrentThread();
  // The run stays open after the thread has ended, recorded under an ID that is not the main
  // thread's.
  std::thread other([&] { binding->BeginForeignRun(); });
  other.join();
  EXPECT_CHECK_DEATH(binding->EndForeignRun());
}

TEST(ThreadBindingTest, BoundThreadAskingDuringAForeignRunIsFatal) {
  auto binding = MakeSharedRef<ThreadBinding>();
  binding->BindToCurrentThread();
  std::thread other([&] { binding->BeginForeignRun(); });
  other.join();
  EXPECT_CHECK_DEATH(binding->IsOnBoundThread());
  EXPECT_CHECK_DEATH(binding->CheckInSequence());
}

}  // namespace
}  // namespace base::sequence_manager
