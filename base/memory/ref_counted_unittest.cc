/*
 * Checks that counted objects die on their last release and that SharedRef copies, moves and drops
 * references to match. SharedThing and LocalThing add one to a caller's int in their destructors,
 * so a test can read how many objects have died. The death tests push a count to its edge through
 * the peer and then set it back to 1, because the handle in scope still has one release to make.
 */
#include "base/memory/ref_counted.h"

#include <stdint.h>

#include <utility>

#include "base/test/check_death.h"
#include "gtest/gtest.h"

namespace base {

namespace internal {

// Writes the counts directly, as reaching a limit near INT32_MAX by real AddRef calls would take
// billions of steps. The overloads pick the signed or the unsigned count by the object's base.
class RefCountTestPeer {
 public:
  static void SetCount(const ThreadSafeRefCountedBase& object, int32_t count) {
    object.ref_count_.store(count);
  }
  static void SetCount(const RefCountedBase& object, uint32_t count) {
    object.ref_count_ = count;
  }
};

}  // namespace internal

namespace {

using internal::RefCountTestPeer;

class SharedThing : public ThreadSafeRefCounted<SharedThing> {
 public:
  explicit SharedThing(int* destroyed) : destroyed_(destroyed) {}

 private:
  // With a private destructor the counting base has to do the deleting; a test can neither delete
  // the object nor put it on the stack.
  friend class ThreadSafeRefCounted<SharedThing>;
  ~SharedThing() { ++*destroyed_; }

  int* destroyed_;
};

class LocalThing : public RefCounted<LocalThing> {
 public:
  explicit LocalThing(int* destroyed) : destroyed_(destroyed) {}

 private:
  friend class RefCounted<LocalThing>;
  ~LocalThing() { ++*destroyed_; }

  int* destroyed_;
};

class Base : public ThreadSafeRefCounted<Base> {
 public:
  // Virtual, so that a Derived can be destroyed through a Base pointer when a Base handle lets go
  // last.
  virtual ~Base() = default;
};
class Derived : public Base {};

TEST(RefCountedTest, LastReleaseDestroysExactlyOnce) {
  int destroyed = 0;
  {
    // The count goes 1, then 2 on the copy, 1 on the reset and 0 when second leaves the scope.
    SharedRef<SharedThing> first = MakeSharedRef<SharedThing>(&destroyed);
    EXPECT_TRUE(first->HasOneRef());
    SharedRef<SharedThing> second = first;
    EXPECT_FALSE(first->HasOneRef());
    first.reset();
    EXPECT_EQ(destroyed, 0);
    EXPECT_TRUE(second->HasOneRef());
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(RefCountedTest, SingleSequenceCountDestroysAtZero) {
  int destroyed = 0;
  SharedRef<LocalThing> thing = MakeSharedRef<LocalThing>(&destroyed);
  SharedRef<LocalThing> copy = thing;
  thing = nullptr;
  EXPECT_EQ(destroyed, 0);
  copy = nullptr;
  EXPECT_EQ(destroyed, 1);
}

TEST(SharedRefTest, MovesTransferTheReferenceAndEmptyTheSource) {
  int destroyed = 0;
  SharedRef<SharedThing> source = MakeSharedRef<SharedThing>(&destroyed);
  SharedThing* raw = source.get();
  SharedRef<SharedThing> target(std::move(source));
  EXPECT_FALSE(source);
  EXPECT_EQ(target.get(), raw);
  EXPECT_TRUE(target->HasOneRef());

  SharedRef<SharedThing> other = MakeSharedRef<SharedThing>(&destroyed);
  other = std::move(target);
  // The object other held before was released.
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(other.get(), raw);
}

TEST(SharedRefTest, SelfCopyAssignmentKeepsTheObject) {
  int destroyed = 0;
  SharedRef<SharedThing> thing = MakeSharedRef<SharedThing>(&destroyed);
  SharedRef<SharedThing>& alias = thing;
  // Both sides are the same handle with the sole reference, so releasing the old pointer before
  // adding to the new one would destroy the object.
  thing = alias;
  EXPECT_EQ(destroyed, 0);
  EXPECT_TRUE(thing->HasOneRef());
}

TEST(SharedRefTest, ConvertsToABaseHandle) {
  SharedRef<Derived> derived = MakeSharedRef<Derived>();
  SharedRef<Base> base = derived;
  EXPECT_EQ(base, derived);
  EXPECT_FALSE(derived->HasOneRef());
  SharedRef<Base> moved = std::move(derived);
  EXPECT_FALSE(derived);
  EXPECT_EQ(moved, base);
}

TEST(SharedRefTest, AdoptingARawPointerAddsTheFirstReference) {
  int destroyed = 0;
  auto* raw = new SharedThing(&destroyed);
  // A plain new leaves the count at 0; the handle below takes it to 1 and destroys the object when
  // it ends.
  EXPECT_FALSE(raw->HasAtLeastOneRef());
  SharedRef<SharedThing> thing(raw);
  EXPECT_TRUE(raw->HasOneRef());
}

TEST(RefCountedDeathTest, ThreadSafeCountAtMaximumCrashesOnAdd) {
  int destroyed = 0;
  SharedRef<SharedThing> thing = MakeSharedRef<SharedThing>(&destroyed);
  // The next add reaches INT32_MAX, and the one after it has to crash.
  RefCountTestPeer::SetCount(*thing, INT32_MAX - 1);
  // One below the limit still works.
  thing->AddRef();
  EXPECT_CHECK_DEATH(thing->AddRef());
  RefCountTestPeer::SetCount(*thing, 1);
}

TEST(RefCountedDeathTest, SingleSequenceCountWrapCrashes) {
  int destroyed = 0;
  SharedRef<LocalThing> thing = MakeSharedRef<LocalThing>(&destroyed);
  // One more add would wrap the unsigned count to 0, as if nobody held the object.
  RefCountTestPeer::SetCount(*thing, UINT32_MAX);
  EXPECT_CHECK_DEATH(thing->AddRef());
  RefCountTestPeer::SetCount(*thing, 1);
}

TEST(RefCountedDeathTest, SingleSequenceReleaseAtZeroCrashes) {
  int destroyed = 0;
  SharedRef<LocalThing> thing = MakeSharedRef<LocalThing>(&destroyed);
  // A release from 0 would wrap to UINT32_MAX and the object would never be freed.
  RefCountTestPeer::SetCount(*thing, 0);
  EXPECT_CHECK_DEATH(thing->Release());
  RefCountTestPeer::SetCount(*thing, 1);
}

}  // namespace
}  // namespace base
