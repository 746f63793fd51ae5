/*
 * Exercises the per-thread values and exit-time destructors of `ThreadLocalStorageSlot`. Most
 * tests set slots on a short-lived thread and look at the results after joining it. Destructors
 * are plain functions without context, so they report through globals: a log that the fixture
 * points at its own vector, or counters.
 */
#include "base/test/check_death.h"
#include "base/threading/thread_local_storage.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/synchronization/lock.h"
#include "base/test/wine.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// What the slot destructors of one test saw, in order.
Lock g_log_lock;
// Guarded by `g_log_lock`; null outside a fixture's lifetime, when `Log` drops its entries.
std::vector<std::string>* g_log = nullptr;

void Log(const std::string& entry) {
  AutoLock hold(g_log_lock);
  if (g_log)
    g_log->push_back(entry);
}

class ThreadLocalStorageTest : public testing::Test {
 protected:
  ThreadLocalStorageTest() {
    AutoLock hold(g_log_lock);
    g_log = &log_;
  }
  ~ThreadLocalStorageTest() override {
    AutoLock hold(g_log_lock);
    g_log = nullptr;
  }
  std::vector<std::string> TakeLog() {
    AutoLock hold(g_log_lock);
    // The move leaves `log_` empty, so a second call returns only what was logged since.
    return std::move(log_);
  }

  std::vector<std::string> log_;
};

// A thread's detach callbacks run before its handle is signalled, so once the join returns its
// slot destructors have finished and the log is complete.
void RunOnNewThread(std::function<void()> function) {
  std::thread(std::move(function)).join();
}

TEST_F(ThreadLocalStorageTest, EachThreadHasItsOwnValue) {
  ThreadLocalStorageSlot slot;
  int main_value = 1;
  slot.Set(&main_value);
  // Starts non-null, so the null expected below must have come from `Get`.
  void* seen_before_set = &main_value;
  void* seen_after_set = nullptr;
  int other_value = 2;
  RunOnNewThread([&] {
    seen_before_set = slot.Get();
    slot.Set(&other_value);
    seen_after_set = slot.Get();
  });
  EXPECT_EQ(seen_before_set, nullptr);
  EXPECT_EQ(seen_after_set, &other_value);
  EXPECT_EQ(slot.Get(), &main_value);
  // The main thread's entry would otherwise keep pointing at `main_value` after the test returns.
  slot.Set(nullptr);
}

void DestroyA(void* value) {
  Log("A:" + *static_cast<std::string*>(value));
}
void DestroyB(void* value) {
  Log("B:" + *static_cast<std::string*>(value));
}

TEST_F(ThreadLocalStorageTest, DestructorsRunAtThreadExitNewestSlotFirst) {
  // Creation order decides, not the order of the `Set` calls: `slot_b` gets the higher creation
  // number, so it is destroyed first. Slots are never released, and being static they take one
  // index each however often the test body runs.
  static ThreadLocalStorageSlot slot_a(&DestroyA);
  static ThreadLocalStorageSlot slot_b(&DestroyB);
  std::string a = "one";
  std::string b = "two";
  RunOnNewThread([&] {
    slot_a.Set(&a);
    slot_b.Set(&b);
  });
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"B:two", "A:one"}));
}

TEST_F(ThreadLocalStorageTest, NullValuesAreNotDestroyed) {
  static ThreadLocalStorageSlot slot(&DestroyA);
  std::string a = "x";
  RunOnNewThread([&] {
    slot.Set(&a);
    // The vector exists by now, so this stores null in the entry, and the destructor pass skips
    // null entries.
    slot.Set(nullptr);
  });
  EXPECT_TRUE(TakeLog().empty());
}

ThreadLocalStorageSlot* g_first_slot = nullptr;
ThreadLocalStorageSlot* g_second_slot = nullptr;
std::string g_late_value = "late";

// Reads the other slot, which is not destroyed yet, and sets a value in a
// slot already passed, which makes another pass.
void DestroyAndSetAnother(void* value) {
  Log("second:" + *static_cast<std::string*>(value));
  void* first_value = g_first_slot->Get();
  Log(std::string("first still ") +
      (first_value ? *static_cast<std::string*>(first_value) : "gone"));
  Log(std::string("vector being destroyed ") +
      (internal::TlsVectorState() ? "yes" : "no"));
  // The pass cleared this slot's entry before calling the destructor, so the new value stays in
  // place for the next pass.
  g_second_slot->Set(&g_late_value);
}

void DestroyFirst(void* value) {
  Log("first:" + *static_cast<std::string*>(value));
}

TEST_F(ThreadLocalStorageTest, ValueSetByADestructorIsDestroyedInAnotherPass) {
  static ThreadLocalStorageSlot first(&DestroyFirst);
  static ThreadLocalStorageSlot second([](void* value) {
    // The pointer tells the second call from the first. Returning without another `Set` lets the
    // passes come to an end.
    if (value == &g_late_value) {
      Log("second again:" + *static_cast<std::string*>(value));
      return;
    }
    DestroyAndSetAnother(value);
  });
  g_first_slot = &first;
  g_second_slot = &second;
  std::string one = "1";
  std::string two = "2";
  RunOnNewThread([&] {
    first.Set(&one);
    second.Set(&two);
  });
  // Pass 1 visits `second`, the newer slot, and then `first`; pass 2 finds only the late value in
  // `second`; pass 3 calls nothing and ends the loop.
  EXPECT_EQ(TakeLog(),
            (std::vector<std::string>{"second:2", "first still 1",
                                      "vector being destroyed yes", "first:1",
                                      "second again:late"}));
}

TEST_F(ThreadLocalStorageTest, SettingNullOnAFreshThreadAllocatesNothing) {
  static ThreadLocalStorageSlot slot;
  internal::TlsVectorPhase before = internal::TlsVectorPhase::kInUse;
  internal::TlsVectorPhase after = internal::TlsVectorPhase::kInUse;
  RunOnNewThread([&] {
    before = internal::GetTlsVectorPhaseForCurrentThread();
    // With no vector, `Set` goes to `SetWithoutVector`, which returns on null before creating one,
    // so the phase must not change.
    slot.Set(nullptr);
    after = internal::GetTlsVectorPhaseForCurrentThread();
  });
  EXPECT_EQ(before, internal::TlsVectorPhase::kUninitialized);
  EXPECT_EQ(after, internal::TlsVectorPhase::kUninitialized);
}

ThreadLocalStorageSlot* g_stubborn_slot = nullptr;
int g_stubborn_value = 0;
// These counters need no lock: the test touches them only before the thread starts and after it is
// joined.
int g_passes_left = 0;
int g_passes_run = 0;

TEST_F(ThreadLocalStorageTest, DestructorsMayRunIn255PassesWithoutCrashing) {
  static ThreadLocalStorageSlot slot([](void*) {
    ++g_passes_run;
    // The test is made before the decrement. Starting from 254, calls 1 to 254 see 254 down to 1
    // and set the value again; call 255 sees 0 and leaves the slot null.
    if (g_passes_left-- > 0)
      g_stubborn_slot->Set(&g_stubborn_value);
  });
  g_stubborn_slot = &slot;
  g_passes_run = 0;
  // 255 passes that call destructors and a 256th that finds nothing: the
  // most a thread is allowed before a 257th pass would crash.
  g_passes_left = 254;
  RunOnNewThread([] { slot.Set(&g_stubborn_value); });
  EXPECT_EQ(g_passes_run, 255);
}

TEST(ThreadLocalStorageDeathTest, DestructorThatAlwaysSetsAgainCrashes) {
  SKIP_UNDER_WINE(
      "Wine's loader catches exceptions raised in TLS callbacks, so a crash "
      "at thread exit does not end the process");
  // Each call sets the value again, so every pass reports a call and the loop cannot end by
  // itself. Pass 257 then fails the CHECK against the limit of 256.
  EXPECT_CHECK_DEATH(
      {
        static ThreadLocalStorageSlot slot(
            [](void*) { g_stubborn_slot->Set(&g_stubborn_value); });
        g_stubborn_slot = &slot;
        std::thread([] { slot.Set(&g_stubborn_value); }).join();
      });
}

}  // namespace
}  // namespace base
