/*
 * Exercises the registry through small callbacks that append a letter to a string, so the string's
 * final value shows which callbacks ran and in what order. The logs and strings are declared ahead
 * of the registries, because a registry's destructor still runs callbacks that write to them.
 */
#include "base/at_exit.h"

#include <string>

#include "base/test/check_death.h"
#include "gtest/gtest.h"

namespace base {
namespace {

void Append(void* param) {
  static_cast<std::string*>(param)->push_back('x');
}

struct Log {
  std::string order;
};

// The Record callbacks ignore their parameter and reach the log through this pointer, so a test
// sets it before any pass.
Log* g_log = nullptr;

void RecordA(void*) {
  g_log->order += "A";
}
void RecordB(void*) {
  g_log->order += "B";
}
void RecordC(void*) {
  g_log->order += "C";
}

void RegisterLateCallback(void*) {
  g_log->order += "L";
  AtExitRegistry::RegisterCallback(&RecordC, nullptr);
}

TEST(AtExitRegistryTest, RunsCallbacksLastRegisteredFirst) {
  Log log;
  g_log = &log;
  {
    AtExitRegistry registry;
    AtExitRegistry::RegisterCallback(&RecordA, nullptr);
    AtExitRegistry::RegisterCallback(&RecordB, nullptr);
    AtExitRegistry::RegisterCallback(&RecordC, nullptr);
  }
  EXPECT_EQ(log.order, "CBA");
  g_log = nullptr;
}

TEST(AtExitRegistryTest, ProcessCallbacksNowEmptiesTheRegistry) {
  std::string text;
  AtExitRegistry registry;
  AtExitRegistry::RegisterCallback(&Append, &text);
  AtExitRegistry::ProcessCallbacksNow();
  EXPECT_EQ(text, "x");
  AtExitRegistry::ProcessCallbacksNow();
  EXPECT_EQ(text, "x");
}

TEST(AtExitRegistryTest, CallbacksRegisteredDuringAPassWaitForTheNext) {
  Log log;
  g_log = &log;
  {
    AtExitRegistry registry;
    AtExitRegistry::RegisterCallback(&RecordA, nullptr);
    // Registered last, so it runs first: it writes "L" and puts `RecordC` on the emptied stack,
    // then `RecordA` writes "A".
    AtExitRegistry::RegisterCallback(&RegisterLateCallback, nullptr);
    AtExitRegistry::ProcessCallbacksNow();
    EXPECT_EQ(log.order, "LA");
  }
  // The destructor's pass ran the late one.
  EXPECT_EQ(log.order, "LAC");
  g_log = nullptr;
}

TEST(AtExitRegistryTest, NestedRegistryShadowsTheOuterOne) {
  std::string outer_text;
  std::string inner_text;
  AtExitRegistry outer;
  AtExitRegistry::RegisterCallback(&Append, &outer_text);
  {
    AtExitRegistry inner;
    AtExitRegistry::RegisterCallback(&Append, &inner_text);
  }
  EXPECT_EQ(inner_text, "x");
  EXPECT_EQ(outer_text, "");
  // Reaches the outer callback only because the inner destructor made `outer` current again.
  AtExitRegistry::ProcessCallbacksNow();
  EXPECT_EQ(outer_text, "x");
}

TEST(AtExitRegistryDeathTest, RegisteringWithoutARegistryCrashes) {
  // The null parameter is never dereferenced: the CHECK fails before the callback is bound.
  EXPECT_CHECK_DEATH(AtExitRegistry::RegisterCallback(&Append, nullptr));
}

}  // namespace
}  // namespace base
