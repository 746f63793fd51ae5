/*
 * Checks how callbacks store, pass on and release bound arguments, and when a weak receiver stops
 * a call. Helper types make the effects visible: one counts live copies, one is reference counted,
 * and one records its calls and hands out weak references. The tests create their own helpers and
 * share no state, so they can run in any order.
 */
#include "base/functional/bind.h"

#include <memory>
#include <string>
#include <utility>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ref.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Counts how many live instances hold a value, so a test can tell when a
// binding destroyed its copy.
class Tracked {
 public:
  explicit Tracked(int* live) : live_(live) { ++*live_; }
  Tracked(const Tracked& other) : live_(other.live_) { ++*live_; }
  // A moved-from instance is still destroyed later, so a move must count up just as a copy does.
  Tracked(Tracked&& other) : live_(other.live_) { ++*live_; }
  ~Tracked() { --*live_; }

 private:
  int* live_;
};

class Counter : public ThreadSafeRefCounted<Counter> {
 public:
  void Add(int amount) { total_ += amount; }
  int total() const { return total_; }

 private:
  friend class ThreadSafeRefCounted<Counter>;
  // Private with the base as a friend, so a Counter is deleted by releasing its last reference and
  // not directly.
  ~Counter() = default;

  int total_ = 0;
};

class Receiver {
 public:
  void Record(int value, const std::string& text) {
    last_value_ = value;
    last_text_ = text;
    ++calls_;
  }
  int Sum(int a, int b) const { return a + b + base_; }

  int calls() const { return calls_; }
  int last_value() const { return last_value_; }
  const std::string& last_text() const { return last_text_; }
  WeakRef<Receiver> GetWeakRef() { return factory_.GetWeakRef(); }

 private:
  int calls_ = 0;
  int last_value_ = 0;
  std::string last_text_;
  int base_ = 100;
  // Declared last and so destroyed first: weak references turn invalid before the other members
  // go.
  WeakRefFactory<Receiver> factory_{this};
};

int Multiply(int a, int b) {
  return a * b;
}

int TakeOwned(std::unique_ptr<int> value, int extra) {
  return *value + extra;
}

TEST(BindTest, PassesRunTimeArgumentsAfterBoundOnes) {
  OnceCallback<int(int)> once = BindOnce(&Multiply, 6);
  EXPECT_EQ(std::move(once).Run(7), 42);

  RepeatingCallback<int(int, int)> unbound = BindRepeating(&Multiply);
  EXPECT_EQ(unbound.Run(3, 5), 15);
}

TEST(BindTest, CallsMethodsThroughUnretainedSharedAndConstReceivers) {
  Receiver receiver;
  BindOnce(&Receiver::Record, Unretained(&receiver), 4).Run("four");
  EXPECT_EQ(receiver.last_value(), 4);
  EXPECT_EQ(receiver.last_text(), "four");

  // The base of 100 is added to the bound 1 and the run-time 2, which gives 103.
  EXPECT_EQ(BindOnce(&Receiver::Sum, Unretained(&receiver), 1).Run(2), 103);

  SharedRef<Counter> counter = MakeSharedRef<Counter>();
  // The binding holds its own reference, and adding 5 twice shows that the bound amount survives a
  // run.
  RepeatingCallback<void()> add = BindRepeating(&Counter::Add, counter, 5);
  add.Run();
  add.Run();
  EXPECT_EQ(counter->total(), 10);
}

// A unique_ptr cannot be copied, so the first half compiles only because a once binding moves its
// stored arguments out. The second half passes the pointer at run time.
TEST(BindTest, MovesMoveOnlyArgumentsIntoTheTarget) {
  OnceCallback<int(int)> once = BindOnce(&TakeOwned, std::make_unique<int>(40));
  EXPECT_EQ(std::move(once).Run(2), 42);

  OnceCallback<int(std::unique_ptr<int>)> unbound =
      BindOnce([](std::unique_ptr<int> value) { return *value * 2; });
  EXPECT_EQ(std::move(unbound).Run(std::make_unique<int>(21)), 42);
}

TEST(BindTest, RepeatingBindingLendsItsArgumentsUnchanged) {
  RepeatingCallback<size_t()> length = BindRepeating(
      [](const std::string& text) { return text.size(); }, std::string("abc"));
  EXPECT_EQ(length.Run(), 3u);
  EXPECT_EQ(length.Run(), 3u);
}

TEST(BindTest, LambdasWithCapturesAndNestedCallbacksBind) {
  int factor = 3;
  OnceCallback<int(int)> scale =
      BindOnce([factor](int value) { return value * factor; });
  // A OnceCallback can be a target itself, but only in BindOnce. The bound 14 times the captured 3
  // gives 42.
  OnceCallback<int()> bound_again = BindOnce(std::move(scale), 14);
  EXPECT_EQ(std::move(bound_again).Run(), 42);

  RepeatingCallback<int(int, int)> multiply = BindRepeating(&Multiply);
  // The callback is copied into the binding, not moved, so it can still be run on its own
  // afterwards.
  RepeatingCallback<int(int)> doubler = BindRepeating(multiply, 2);
  EXPECT_EQ(doubler.Run(21), 42);
  EXPECT_EQ(multiply.Run(2, 2), 4);
}

TEST(BindTest, DestroyingTheLastCallbackDestroysBoundArgumentsOnce) {
  int live = 0;
  {
    RepeatingCallback<void()> first =
        BindRepeating([](const Tracked&) {}, Tracked(&live));
    // The temporary is gone by now, so only the instance inside the state counts. Copies of the
    // callback share that state, which keeps the count at 1 until the last one goes.
    EXPECT_EQ(live, 1);
    RepeatingCallback<void()> second = first;
    RepeatingCallback<void()> third = second;
    first.Reset();
    second.Reset();
    EXPECT_EQ(live, 1);
    third.Run();
  }
  EXPECT_EQ(live, 0);
}

TEST(BindTest, SharedRefArgumentIsReleasedWithTheState) {
  SharedRef<Counter> counter = MakeSharedRef<Counter>();
  OnceCallback<void()> once = BindOnce(&Counter::Add, counter, 1);
  // The state's copy is the second reference; resetting the only callback destroys the state and
  // gives that reference back.
  EXPECT_FALSE(counter->HasOneRef());
  once.Reset();
  EXPECT_TRUE(counter->HasOneRef());
}

TEST(BindTest, WeakReceiverRunsWhileAliveAndIsSkippedOnceGone) {
  auto receiver = std::make_unique<Receiver>();
  RepeatingCallback<void(const std::string&)> record =
      BindRepeating(&Receiver::Record, receiver->GetWeakRef(), 7);
  EXPECT_FALSE(record.IsCancelled());
  EXPECT_TRUE(record.MaybeValid());
  record.Run("alive");
  EXPECT_EQ(receiver->calls(), 1);

  receiver.reset();
  EXPECT_TRUE(record.IsCancelled());
  EXPECT_FALSE(record.MaybeValid());
  // Would touch freed memory if it called the method.
  record.Run("gone");
  // A cancelled callback still holds its state, so being cancelled and being empty are separate
  // conditions.
  EXPECT_FALSE(record.is_null());
}

TEST(BindTest, WeakReceiverWithNullPointerIsCancelledButMayStillRun) {
  OnceCallback<void(const std::string&)> record =
      BindOnce(&Receiver::Record, WeakRef<Receiver>(), 1);
  // No flag at all: cancelled, and not valid either.
  EXPECT_TRUE(record.IsCancelled());
  EXPECT_FALSE(record.MaybeValid());

  // A live flag with a null object pointer: cancelled, yet the hint says the
  // owner may be alive; running it calls nothing.
  WeakRefFactory<Receiver> null_owner_factory(nullptr);
  OnceCallback<void(const std::string&)> null_receiver =
      BindOnce(&Receiver::Record, null_owner_factory.GetWeakRef(), 2);
  EXPECT_TRUE(null_receiver.IsCancelled());
  EXPECT_TRUE(null_receiver.MaybeValid());
  std::move(null_receiver).Run("not called");
}

// Invalidation alone cancels the callback: the receiver is still alive, so its call count can show
// that the run was dropped.
TEST(BindTest, WeakReceiverInvalidatedByFactoryIsCancelled) {
  Receiver receiver;
  WeakRefFactory<Receiver> factory(&receiver);
  OnceCallback<void(const std::string&)> record =
      BindOnce(&Receiver::Record, factory.GetWeakRef(), 3);
  factory.InvalidateWeakRefs();
  EXPECT_TRUE(record.IsCancelled());
  std::move(record).Run("dropped");
  EXPECT_EQ(receiver.calls(), 0);
}

// Without a weak receiver the state uses the default query, whatever its bound arguments are.
TEST(BindTest, DefaultQueryIsNeverCancelledAndAlwaysMaybeValid) {
  OnceCallback<int(int)> once = BindOnce(&Multiply, 2);
  EXPECT_FALSE(once.IsCancelled());
  EXPECT_TRUE(once.MaybeValid());
}

}  // namespace
}  // namespace base
