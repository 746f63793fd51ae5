/*
 * Checks when a weak reference works, when it goes dead and when using it crashes. References
 * share a flag with the factory that made them, so most tests take references, invalidate or
 * destroy the factory, and then look at the references again. Testing a reference reads only the
 * flag and the stored pointer, never the object, so it is allowed after the object is gone.
 */
#include "base/memory/weak_ref.h"

#include <memory>
#include <utility>

#include "base/test/check_death.h"
#include "gtest/gtest.h"

namespace base {
namespace {

struct Target {
  int value = 7;
};

// The factory is the last member, so it is destroyed first and its references go dead before the
// rest of the object.
struct Owner {
  int value = 3;
  WeakRefFactory<Owner> factory{this};
};

struct Base {
  virtual ~Base() = default;
};
struct Derived : Base {
  WeakRefFactory<Derived> factory{this};
};

TEST(WeakRefTest, LiveReferenceReachesItsObject) {
  Owner owner;
  WeakRef<Owner> ref = owner.factory.GetWeakRef();
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref.get(), &owner);
  EXPECT_EQ(ref->value, 3);
  EXPECT_TRUE(ref.MaybeValid());
}

TEST(WeakRefTest, ReferenceDiesWithItsOwner) {
  auto owner = std::make_unique<Owner>();
  WeakRef<Owner> ref = owner->factory.GetWeakRef();
  // A copy shares the flag, so the single invalidation in the factory's destructor reaches both
  // references.
  WeakRef<Owner> copy = ref;
  owner.reset();
  EXPECT_FALSE(ref);
  EXPECT_FALSE(copy);
  EXPECT_FALSE(ref.MaybeValid());
}

TEST(WeakRefTest, InvalidateWeakRefsKillsOnlyEarlierReferences) {
  Target target;
  WeakRefFactory<Target> factory(&target);
  WeakRef<Target> before = factory.GetWeakRef();
  factory.InvalidateWeakRefs();
  WeakRef<Target> after = factory.GetWeakRef();
  EXPECT_FALSE(before);
  EXPECT_TRUE(after);
  EXPECT_EQ(after->value, 7);
}

TEST(WeakRefTest, DoomedFactoryHandsOutDeadReferences) {
  Target target;
  WeakRefFactory<Target> factory(&target);
  WeakRef<Target> before = factory.GetWeakRef();
  factory.InvalidateAndDoom();
  // This reference has no flag but still stores the address of target, so it tests false, and
  // get() on it would crash rather than return null.
  WeakRef<Target> after = factory.GetWeakRef();
  EXPECT_FALSE(before);
  EXPECT_FALSE(after);
  EXPECT_FALSE(after.MaybeValid());
  // The answer is false although before still holds the old flag, since the factory has let go of
  // its own.
  EXPECT_FALSE(factory.HasWeakRefs());
}

TEST(WeakRefTest, HasWeakRefsFollowsOutstandingReferences) {
  Target target;
  WeakRefFactory<Target> factory(&target);
  EXPECT_FALSE(factory.HasWeakRefs());
  {
    WeakRef<Target> ref = factory.GetWeakRef();
    EXPECT_TRUE(factory.HasWeakRefs());
    // The old flag stays alive through ref, but the factory now counts holders of the new one.
    factory.InvalidateWeakRefs();
    // The new flag has only the factory's own reference.
    EXPECT_FALSE(factory.HasWeakRefs());
    WeakRef<Target> fresh = factory.GetWeakRef();
    EXPECT_TRUE(factory.HasWeakRefs());
  }
  EXPECT_FALSE(factory.HasWeakRefs());
}

TEST(WeakRefTest, NullPointerWithLiveFlagTestsFalseWithoutCrashing) {
  // Here the flag is live and the pointer null, so the bool test and MaybeValid() disagree: only
  // the former looks at the pointer.
  WeakRefFactory<Target> factory(nullptr);
  WeakRef<Target> ref = factory.GetWeakRef();
  EXPECT_FALSE(ref);
  EXPECT_TRUE(ref.MaybeValid());
  EXPECT_EQ(ref.get(), nullptr);
  EXPECT_TRUE(ref.CheckValid());
}

TEST(WeakRefTest, CheckValidTellsEmptyFromLive) {
  Owner owner;
  EXPECT_TRUE(WeakRef<Owner>().CheckValid());
  EXPECT_FALSE(owner.factory.GetWeakRef().CheckValid());
}

TEST(WeakRefTest, MoveLeavesTheSourceEmpty) {
  Owner owner;
  WeakRef<Owner> source = owner.factory.GetWeakRef();
  WeakRef<Owner> target = std::move(source);
  EXPECT_TRUE(target);
  // The flag has moved to target, and MaybeValid() needs a flag to return true.
  EXPECT_FALSE(source.MaybeValid());
}

TEST(WeakRefTest, ConvertsToABaseReference) {
  auto derived = std::make_unique<Derived>();
  // The converting constructor takes over the flag of the temporary and converts the pointer, so
  // base still follows the factory inside Derived.
  WeakRef<Base> base = derived->factory.GetWeakRef();
  EXPECT_EQ(base.get(), derived.get());
  derived.reset();
  EXPECT_FALSE(base);
}

// The flag outlives the factory while references hold it: the references
// see the invalidation instead of freed memory.
TEST(WeakRefTest, ReferencesOutlivingTheFactoryStayInvalid) {
  Target target;
  auto factory = std::make_unique<WeakRefFactory<Target>>(&target);
  WeakRef<Target> first = factory->GetWeakRef();
  WeakRef<Target> second = first;
  factory.reset();
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  // Dropping one holder must leave the flag intact for second, which reads it next.
  first.reset();
  EXPECT_FALSE(second);
  EXPECT_FALSE(second.MaybeValid());
}

TEST(WeakRefDeathTest, DanglingReferenceCrashesOnAccessAndCheck) {
  auto owner = std::make_unique<Owner>();
  WeakRef<Owner> ref = owner->factory.GetWeakRef();
  owner.reset();
  // The stored pointer is still set while the flag is invalid, the one combination that both get()
  // and CheckValid() refuse.
  EXPECT_CHECK_DEATH(ref.get());
  EXPECT_CHECK_DEATH(ref.CheckValid());
}

}  // namespace
}  // namespace base
