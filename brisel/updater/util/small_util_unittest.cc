/*
 * Pins the edge cases of the small helpers with literal values: text that is not a number, the
 * depth limit, runs past a barrier's end and spans that must not be read. Broken preconditions are
 * tested as death tests, since the CHECK ends the process. The error and language tests call the
 * real Windows functions, so the language test has to accept either outcome.
 */
#include "brisel/updater/util/small_util.h"

#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/test/check_death.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

TEST(SmallUtilTest, TextsOfBooleansAndTimes) {
  EXPECT_EQ(BoolToString(true), "true");
  EXPECT_EQ(BoolToString(false), "false");
  EXPECT_EQ(TimeToValue(base::Time()).GetString(), "0");
  EXPECT_EQ(TimeToValue(base::Time::FromDeltaSinceWindowsEpoch(
                            base::Microseconds(13000000)))
                .GetString(),
            "13000000");
}

TEST(SmallUtilTest, ValueToInt64TakesOnlyDecimalStrings) {
  EXPECT_EQ(ValueToInt64(base::Value("-5")), -5);
  EXPECT_EQ(ValueToInt64(base::Value("13000000")), 13000000);
  EXPECT_EQ(ValueToInt64(base::Value("5x")), std::nullopt);
  EXPECT_EQ(ValueToInt64(base::Value(5)), std::nullopt);
  // A bare nullptr picks the pointer overload, which takes null as no value.
  EXPECT_EQ(ValueToInt64(nullptr), std::nullopt);
  const base::Value value("7");
  EXPECT_EQ(ValueToInt64(&value), 7);
}

TEST(SmallUtilTest, WriteJsonToStringKeepsTheDepthLimit) {
  base::Value::Dict dict;
  dict.Set("a", 1);
  std::string json = "old";
  // Cloned because `dict` is moved into `nested` below; the "old" text must be gone from the
  // result.
  EXPECT_TRUE(WriteJsonToString(base::Value(dict.Clone()), &json, 200));
  EXPECT_EQ(json, "{\"a\":1}");
  base::Value::Dict nested;
  nested.Set("inner", std::move(dict));
  // Two nested dictionaries go past a depth of 1.
  EXPECT_FALSE(WriteJsonToString(base::Value(std::move(nested)), &json, 1));
  EXPECT_CHECK_DEATH(WriteJsonToString(base::Value(1), &json, 201));
}

TEST(SmallUtilTest, BarrierRunsOnItsLastRunOnly) {
  int done = 0;
  base::RepeatingClosure barrier =
      MakeBarrierClosure(3, base::BindOnce([](int* d) { ++*d; }, &done));
  barrier.Run();
  barrier.Run();
  EXPECT_EQ(done, 0);
  barrier.Run();
  EXPECT_EQ(done, 1);
  // This run finds the count at 0 and takes it to -1, so `done` stays at 1.
  barrier.Run();
  EXPECT_EQ(done, 1);

  int zero_done = 0;
  base::RepeatingClosure zero =
      MakeBarrierClosure(0, base::BindOnce([](int* d) { ++*d; }, &zero_done));
  EXPECT_EQ(zero_done, 1);
  EXPECT_CHECK_DEATH(zero.Run());
}

TEST(SmallUtilTest, HResultOfTheLastError) {
  ::SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(HResultFromLastError(), static_cast<HRESULT>(0x80070005));
  ::SetLastError(0);
  EXPECT_EQ(HResultFromLastError(), E_FAIL);
  ::SetLastError(static_cast<DWORD>(E_INVALIDARG));
  // E_INVALIDARG has its top bit set, so it comes back as it is instead of being wrapped again.
  EXPECT_EQ(HResultFromLastError(), E_INVALIDARG);
}

TEST(SmallUtilTest, PreferredLanguagesAreAppended) {
  std::vector<std::wstring> languages = {L"first"};
  if (AppendThreadPreferredUILanguages(languages)) {
    // The entry already there counts as one, so success has to add at least one more.
    ASSERT_GT(languages.size(), 1u);
    for (const std::wstring& language : languages) {
      EXPECT_FALSE(language.empty());
      EXPECT_EQ(language.find(L'\0'), std::wstring::npos);
    }
  } else {
    EXPECT_EQ(languages.size(), 1u);
  }
  EXPECT_EQ(languages[0], L"first");
}

TEST(SmallUtilTest, ByteSpansEqualComparesEveryByte) {
  std::vector<uint8_t> a(32, 7);
  std::vector<uint8_t> b(32, 7);
  EXPECT_TRUE(ByteSpansEqual(a, b));
  // The last and then the first byte differ, so a loop that skipped either end would fail here.
  b[31] = 8;
  EXPECT_FALSE(ByteSpansEqual(a, b));
  b[31] = 7;
  b[0] = 8;
  EXPECT_FALSE(ByteSpansEqual(a, b));
  EXPECT_TRUE(ByteSpansEqual({}, {}));
  // Different lengths are not read: a null span with a length would fault.
  const uint8_t* unreadable = reinterpret_cast<const uint8_t*>(16);
  EXPECT_FALSE(ByteSpansEqual(std::span<const uint8_t>(unreadable, 31),
                              std::span<const uint8_t>(unreadable, 32)));
}

}  // namespace
}  // namespace updater
