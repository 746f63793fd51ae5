/*
 * Tests crash keys from allocation through setting and clearing to the removal of the store. They
 * check both the key's own value and its place in the process-wide annotation list. That list and
 * the keys outlive each test, so the tests look for their own key instead of counting entries.
 */
#include "base/debug/crash_logging.h"

#include <sstream>
#include <string>

#include "gtest/gtest.h"

namespace base::debug {
namespace {

class CrashLoggingTest : public testing::Test {
 protected:
  // Gives each test a new store, also after a test that removed it.
  void SetUp() override { InitCrashKeyImplementation(); }
};

// Compares addresses, not names, as several keys may share a name. The list is null until some key
// in the process has been set.
bool IsInAnnotationList(const CrashAnnotation* annotation) {
  CrashAnnotationList* list = CrashAnnotationList::Get();
  for (CrashAnnotation* a = list ? list->head() : nullptr; a;
       a = a->link_node()) {
    if (a == annotation)
      return true;
  }
  return false;
}

TEST_F(CrashLoggingTest, OnlyCapacityClassesMakeKeys) {
  EXPECT_EQ(AllocateCrashKey("size-128", 128), nullptr);
  EXPECT_EQ(AllocateCrashKey("size-0", 0), nullptr);
  for (uint32_t size : {32u, 64u, 256u, 1024u, 2097152u}) {
    CrashKeyString* key = AllocateCrashKey("sized", size);
    ASSERT_NE(key, nullptr) << size;
    EXPECT_EQ(key->size, size);
    EXPECT_EQ(key->annotation.size(), 0u);
    EXPECT_EQ(key->annotation.type(), CrashAnnotation::Type::kString);
  }
}

TEST_F(CrashLoggingTest, ValuesAreCutAtTheCapacity) {
  CrashKeyString* key = AllocateCrashKey("cut-key", Size32);
  ASSERT_NE(key, nullptr);
  // 40 bytes go into a 32-byte key, so the last 8 are dropped.
  SetCrashKey(key, std::string(40, 'x'));
  EXPECT_EQ(key->value(), std::string(32, 'x'));
  // The buffer still holds x's after the fifth byte; the annotation's size of 5 is what hides
  // them.
  SetCrashKey(key, "short");
  EXPECT_EQ(key->value(), "short");
  EXPECT_TRUE(IsInAnnotationList(&key->annotation));
  ClearCrashKey(key);
  EXPECT_EQ(key->value(), "");
  // A cleared key stays registered with the crash kit.
  EXPECT_TRUE(IsInAnnotationList(&key->annotation));
}

TEST_F(CrashLoggingTest, KeyJoinsTheListOnlyWhenFirstSet) {
  CrashKeyString* key = AllocateCrashKey("late-key", Size64);
  ASSERT_NE(key, nullptr);
  // Allocation alone doesn't register a key: `Add` is reached only through `SetSize`.
  EXPECT_FALSE(IsInAnnotationList(&key->annotation));
  SetCrashKey(key, "v");
  EXPECT_TRUE(IsInAnnotationList(&key->annotation));
}

TEST_F(CrashLoggingTest, ScopedKeyClearsAtScopeEnd) {
  CrashKeyString* key = AllocateCrashKey("scoped-key", Size32);
  {
    ScopedCrashKey scoped(key, "during");
    EXPECT_EQ(key->value(), "during");
  }
  EXPECT_EQ(key->value(), "");
  // A null key is accepted everywhere.
  ScopedCrashKey null_scoped(nullptr, "nothing");
  SetCrashKey(nullptr, "nothing");
  ClearCrashKey(nullptr);
}

TEST_F(CrashLoggingTest, StreamOutputNeverShowsValues) {
  CrashKeyString* key = AllocateCrashKey("secret-key", Size32);
  SetCrashKey(key, "value");
  logging::LogStream out;
  WriteCrashKeysTo(out);
  EXPECT_EQ(out.text(),
            "Crash key dumping is inherently thread-unsafe so it's disabled "
            "in official builds.");
}

// The key's memory survives the store, so its value can still be read, but neither setting nor
// clearing reaches it any more.
TEST_F(CrashLoggingTest, NothingWorksWithoutAnInstalledStore) {
  CrashKeyString* key = AllocateCrashKey("kept-key", Size32);
  SetCrashKey(key, "before");
  ResetCrashKeyImplementationForTesting();
  EXPECT_EQ(AllocateCrashKey("none", Size32), nullptr);
  SetCrashKey(key, "after");
  EXPECT_EQ(key->value(), "before");
  ClearCrashKey(key);
  EXPECT_EQ(key->value(), "before");
}

}  // namespace
}  // namespace base::debug
