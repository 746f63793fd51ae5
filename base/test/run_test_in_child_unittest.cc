#include "base/test/run_test_in_child.h"

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base::test {
namespace {

TEST(RunTestInChildTest, DropsEveryGoogleTestVariable) {
  static const wchar_t kBlock[] =
      L"=C:=C:\\work\0PATH=C:\\windows\0GTEST_TOTAL_SHARDS=4\0"
      L"gtest_shard_index=1\0Gtest_Filter=X.*\0GTESTLIKE=1\0"
      L"MY_GTEST_=2\0\0";
  const EnvironmentMap changes = WithoutGoogleTestVariables(kBlock);
  const EnvironmentMap expected = {{L"GTEST_TOTAL_SHARDS", L""},
                                   {L"Gtest_Filter", L""},
                                   {L"gtest_shard_index", L""}};
  EXPECT_EQ(changes, expected);
  EXPECT_TRUE(WithoutGoogleTestVariables(L"\0").empty());
}

// Sets a variable of this process for the scope and restores it after.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t buffer[256];
    const DWORD length = ::GetEnvironmentVariableW(name, buffer, 256);
    if (length > 0 && length < 256)
      old_ = std::wstring(buffer, length);
    ::SetEnvironmentVariableW(name, value);
  }
  ~ScopedVariable() {
    ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr);
  }

 private:
  const wchar_t* const name_;
  std::optional<std::wstring> old_;
};

// A shard and a filter meant for this process would leave nothing for the
// child to run; it must run its test all the same.
TEST(RunTestInChildTest, ChildRunsItsTestWhateverShardThisProcessIs) {
  ScopedVariable shards(L"GTEST_TOTAL_SHARDS", L"1000");
  ScopedVariable index(L"GTEST_SHARD_INDEX", L"999");
  ScopedVariable filter(L"GTEST_FILTER", L"NoSuchTest.*");
  EXPECT_EQ(RunTestInChild(L"RunTestInChildChildTest.DISABLED_Passes"),
            kChildTestPassed);
  EXPECT_EQ(RunTestInChild(L"RunTestInChildChildTest.DISABLED_Fails"), 1);
}

TEST(RunTestInChildChildTest, DISABLED_Passes) {
  ExitFromChildTest();
}

TEST(RunTestInChildChildTest, DISABLED_Fails) {
  ADD_FAILURE() << "fails on purpose, in the child";
  ExitFromChildTest();
}

}  // namespace
}  // namespace base::test
