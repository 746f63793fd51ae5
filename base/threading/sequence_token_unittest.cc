/*
 * Checks token identity, the saving and restoring done by TaskScope, the binding of
 * SequenceChecker and the sequence-local map. Several cases run a short thread and join it before
 * reading what it stored, which provides a second sequence and orders the accesses to plain
 * variables. Where the thread must stay the same, a TaskScope changes the sequence instead.
 */
#include "base/test/check_death.h"
#include "base/threading/sequence_token.h"

#include <thread>

#include "base/threading/sequence_checker.h"
#include "base/threading/sequence_local_storage_map.h"
#include "base/threading/thread_local_storage.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(SequenceTokenTest, InvalidTokenEqualsNoTokenNotEvenItself) {
  SequenceToken invalid;
  EXPECT_FALSE(invalid.IsValid());
  // Equality asks IsValid() first, so two tokens that both hold -1 still differ.
  EXPECT_FALSE(invalid == invalid);
  EXPECT_FALSE(invalid == SequenceToken());
  TaskToken invalid_task;
  EXPECT_FALSE(invalid_task == invalid_task);
}

TEST(SequenceTokenTest, CreatedTokensAreDistinctAndEqualToThemselves) {
  SequenceToken a = SequenceToken::Create();
  SequenceToken b = SequenceToken::Create();
  EXPECT_TRUE(a == a);
  EXPECT_FALSE(a == b);
}

TEST(SequenceTokenTest, ThreadKeepsOneTokenAndOtherThreadsGetOthers) {
  const SequenceToken here = CurrentSequenceToken();
  EXPECT_TRUE(here.IsValid());
  EXPECT_EQ(CurrentSequenceToken(), here);
  SequenceToken there;
  // The new thread's token variable starts out invalid, so this call draws a fresh number instead
  // of seeing the test thread's.
  std::thread([&] { there = CurrentSequenceToken(); }).join();
  EXPECT_TRUE(there.IsValid());
  EXPECT_NE(there, here);
}

TEST(TaskScopeTest, SetsTheTasksIdentityAndRestoresIt) {
  const SequenceToken thread_token = CurrentSequenceToken();
  EXPECT_FALSE(CurrentTaskToken().IsValid());
  const SequenceToken sequence = SequenceToken::Create();
  {
    TaskScope scope(sequence, /*is_single_threaded=*/true);
    EXPECT_EQ(CurrentSequenceToken(), sequence);
    EXPECT_TRUE(CurrentTaskToken().IsValid());
    EXPECT_TRUE(CurrentTaskIsThreadBound());
    EXPECT_FALSE(IsRunningSynchronously());
    const TaskToken outer_task = CurrentTaskToken();
    {
      // Overwrites the whole identity, the synchronous flag included; its end must bring back the
      // outer task's values, not the thread's.
      TaskScope nested(SequenceToken::Create(), false,
                       /*is_running_synchronously=*/true);
      EXPECT_TRUE(IsRunningSynchronously());
      EXPECT_NE(CurrentTaskToken(), outer_task);
    }
    EXPECT_EQ(CurrentTaskToken(), outer_task);
    EXPECT_FALSE(IsRunningSynchronously());
  }
  EXPECT_EQ(CurrentSequenceToken(), thread_token);
  EXPECT_FALSE(CurrentTaskToken().IsValid());
  EXPECT_FALSE(CurrentTaskIsThreadBound());
}

TEST(TaskScopeTest, ThreadWithoutTokenKeepsOneAfterAScope) {
  SequenceToken inside;
  SequenceToken after_first;
  SequenceToken after_second;
  std::thread([&] {
    {
      // The thread has no token yet, so the constructor draws one and saves it as the previous
      // token. Closing the scope then leaves the thread with a valid token that differs from the
      // scope's.
      TaskScope scope(SequenceToken::Create(), false);
      inside = CurrentSequenceToken();
    }
    after_first = CurrentSequenceToken();
    after_second = CurrentSequenceToken();
  }).join();
  EXPECT_TRUE(after_first.IsValid());
  EXPECT_NE(after_first, inside);
  EXPECT_EQ(after_first, after_second);
}

TEST(SequenceCheckerTest, BindsToFirstSequenceAndRefusesOthers) {
  SequenceChecker checker;
  EXPECT_TRUE(checker.IsCalledOnValidSequence());
  EXPECT_TRUE(checker.IsCalledOnValidSequence());
  bool valid_elsewhere = true;
  std::thread([&] {
    // The checker is already bound, so this call compares instead of binding, and neither the
    // token nor the thread matches.
    valid_elsewhere = checker.IsCalledOnValidSequence();
  }).join();
  EXPECT_FALSE(valid_elsewhere);
  {
    // The thread is still the bound one, but its current token is not, and that is refused here.
    TaskScope other_sequence(SequenceToken::Create(), false);
    EXPECT_FALSE(checker.IsCalledOnValidSequence());
  }
  // The scope has restored the thread's own token, which the checker still holds.
  EXPECT_TRUE(checker.IsCalledOnValidSequence());
}

TEST(SequenceCheckerTest, DetachLetsTheNextCallerBind) {
  SequenceChecker checker;
  EXPECT_TRUE(checker.IsCalledOnValidSequence());
  // Clears the binding, so the new thread's call stores its own token and id, and the test thread
  // becomes the stranger.
  checker.Detach();
  bool valid_elsewhere = false;
  std::thread([&] {
    valid_elsewhere = checker.IsCalledOnValidSequence();
  }).join();
  EXPECT_TRUE(valid_elsewhere);
  EXPECT_FALSE(checker.IsCalledOnValidSequence());
}

// The slot's destructor below captures nothing, so it finds the checker and hands back its result
// through these two globals.
SequenceChecker* g_exit_checker = nullptr;
bool g_valid_during_exit = false;

TEST(SequenceCheckerTest, ValidOnBoundThreadDuringItsThreadExitDestructors) {
  static ThreadLocalStorageSlot slot([](void*) {
    // The thread's sequence differs here, but its storage is being torn
    // down, so the thread's identity decides.
    TaskScope other_sequence(SequenceToken::Create(), false);
    g_valid_during_exit = g_exit_checker->IsCalledOnValidSequence();
  });
  SequenceChecker checker;
  g_exit_checker = &checker;
  // Only its address is used; the destructor ignores the pointer it receives.
  static int value = 0;
  bool valid_on_thread = false;
  bool valid_in_other_sequence = true;
  std::thread([&] {
    valid_on_thread = checker.IsCalledOnValidSequence();
    {
      TaskScope other_sequence(SequenceToken::Create(), false);
      valid_in_other_sequence = checker.IsCalledOnValidSequence();
    }
    // Gives the thread a value to tear down, so the destructor above runs at thread exit. The join
    // waits for that, which keeps the checker on the test's stack alive long enough and the result
    // ready to read.
    slot.Set(&value);
  }).join();
  EXPECT_TRUE(valid_on_thread);
  EXPECT_FALSE(valid_in_other_sequence);
  EXPECT_TRUE(g_valid_during_exit);
  // Another thread still does not pass.
  EXPECT_FALSE(checker.IsCalledOnValidSequence());
}

TEST(SequenceLocalStorageMapTest, InstalledMapIsCurrentAndDestroysLastFirst) {
  // Static so that the destructors, which capture nothing, can append to it. It is cleared because
  // a repeated run in the same process would still hold the earlier text.
  static std::string order;
  order.clear();
  {
    internal::SequenceLocalStorageMap map;
    // Creating a map does not install it; the ScopedThreadLocalSet below does.
    EXPECT_FALSE(internal::SequenceLocalStorageMap::IsSetForCurrentThread());
    {
      internal::ScopedThreadLocalSet set(&map);
      auto& current = internal::SequenceLocalStorageMap::GetForCurrentThread();
      EXPECT_EQ(&current, &map);
      static int one = 1;
      static int two = 2;
      current.Set(1, &one, [](void*) { order += "1"; });
      current.Set(2, &two, [](void*) { order += "2"; });
      EXPECT_EQ(current.Get(1), &one);
      EXPECT_EQ(current.Get(3), nullptr);
    }
    EXPECT_FALSE(internal::SequenceLocalStorageMap::IsSetForCurrentThread());
  }
  // The map has ended with its block and walked its entries from the back, so slot 2 appended
  // before slot 1.
  EXPECT_EQ(order, "21");
}

TEST(SequenceLocalStorageMapDeathTest, AskingFromASynchronousTaskCrashes) {
  internal::SequenceLocalStorageMap map;
  internal::ScopedThreadLocalSet set(&map);
  // A map is installed, so the check for a current map would pass; the synchronous flag set here
  // is what makes the call crash.
  TaskScope sync(SequenceToken::Create(), false,
                 /*is_running_synchronously=*/true);
  EXPECT_CHECK_DEATH(internal::SequenceLocalStorageMap::GetForCurrentThread());
}

}  // namespace
}  // namespace base
