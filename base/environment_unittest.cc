/*
 * Checks reading, writing and removing variables against the real process environment, and block
 * rewriting mostly against hand-built blocks. EnvironmentTest records the names its tests use and
 * removes them in TearDown, so a test that stops at a failed ASSERT still cleans up. Block builds
 * the null-separated text that the table of AlterEnvironment cases uses for both input and
 * expected output.
 */
#include "base/environment.h"

#include <windows.h>

#include <string>

#include "base/test/check_death.h"
#include "base/test/wine.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Each test uses variable names of its own and removes them at the end.
class EnvironmentTest : public testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& name : names_) {
      // The result is ignored, since a test may have removed its variable already.
      env_->UnSetVar(name);
    }
  }
  std::string Name(const char* suffix) {
    names_.push_back(std::string("VALUES_ENV_TEST_") + suffix);
    return names_.back();
  }

  std::unique_ptr<Environment> env_ = Environment::Create();
  std::vector<std::string> names_;
};

TEST_F(EnvironmentTest, SetsReadsAndRemovesUtf8Variables) {
  std::string name = Name("ROUND_TRIP");
  EXPECT_FALSE(env_->GetVar(name).has_value());
  // The last character lies beyond 16 bits, so it becomes a surrogate pair in the wide form and
  // must come back as the same four bytes.
  ASSERT_TRUE(env_->SetVar(name, "caf\xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_EQ(env_->GetVar(name), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  ASSERT_TRUE(env_->UnSetVar(name));
  EXPECT_FALSE(env_->GetVar(name).has_value());
}

// Windows keeps the empty variable, but GetVarImpl gets length 0 for it, the same as for a missing
// one.
TEST_F(EnvironmentTest, EmptyValueReadsAsAbsent) {
  std::string name = Name("EMPTY");
  ASSERT_TRUE(env_->SetVar(name, ""));
  EXPECT_FALSE(env_->GetVar(name).has_value());
}

TEST_F(EnvironmentTest, NamesMatchWithoutRegardToCase) {
  std::string name = Name("CASE");
  ASSERT_TRUE(env_->SetVar(name, "v"));
  EXPECT_EQ(env_->GetVar("values_env_test_case"), "v");
  EXPECT_EQ(env_->GetVar("Values_Env_Test_Case"), "v");
  // The retry in GetVar acts only on names starting with an ASCII letter, so this match rests on
  // Windows ignoring case. The name is recorded by hand because Name would put its prefix in
  // front.
  std::string digit_first = "1VALUES_ENV_TEST_DIGIT";
  names_.push_back(digit_first);
  ASSERT_TRUE(env_->SetVar(digit_first, "d"));
  EXPECT_EQ(env_->GetVar("1values_env_test_digit"), "d");
}

TEST_F(EnvironmentTest, ValuesThatDoNotFitTheBufferReadAsAbsent) {
  std::string name = Name("LONG");
  // With the terminating null these characters exactly fill the 32767-character buffer.
  ASSERT_TRUE(env_->SetVar(name, std::string(32766, 'x')));
  std::optional<std::string> value = env_->GetVar(name);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->size(), 32766u);
  SKIP_UNDER_WINE("values of 32767 or more characters are cut to 32766");
  // One character more needs 32768 places, so the call reports that size and GetVar gives nothing.
  ASSERT_TRUE(env_->SetVar(name, std::string(32767, 'x')));
  EXPECT_FALSE(env_->GetVar(name).has_value());
  ASSERT_TRUE(env_->SetVar(name, std::string(40000, 'x')));
  EXPECT_FALSE(env_->GetVar(name).has_value());
}

TEST_F(EnvironmentTest, BlockIsASnapshotEndingInTwoNulls) {
  std::string name = Name("BLOCK");
  ASSERT_TRUE(env_->SetVar(name, "in-block"));
  std::vector<wchar_t> block = GetEnvironmentBlock();
  ASSERT_GE(block.size(), 2u);
  EXPECT_EQ(block[block.size() - 1], L'\0');
  EXPECT_EQ(block[block.size() - 2], L'\0');
  // Written after the copy was taken: the block must still hold the old value.
  env_->SetVar(name, "changed later");
  std::wstring text(block.begin(), block.end());
  EXPECT_NE(text.find(std::wstring(L"VALUES_ENV_TEST_BLOCK=in-block") + L'\0'),
            std::wstring::npos);
  EXPECT_EQ(text.find(L"changed later"), std::wstring::npos);
}

std::wstring Block(std::initializer_list<std::wstring_view> entries) {
  std::wstring block;
  for (std::wstring_view entry : entries) {
    block.append(entry);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

TEST(AlterEnvironmentTest, AppliesChanges) {
  struct Case {
    const char* name;
    std::wstring old_block;
    EnvironmentMap changes;
    std::wstring expected;
  };
  // Kept entries stay in their order, and changes follow in map order, which sorts by character
  // code. C (67) precedes a (97) and b (98), hence C=3, a=1, b=2; likewise PATH precedes Path, so
  // the mixed spelling is the later one and wins.
  const Case cases[] = {
      {"no changes", Block({L"A=1", L"B=2"}), {}, Block({L"A=1", L"B=2"})},
      {"empty block", Block({}), {}, std::wstring(1, L'\0')},
      {"new name goes after the copied entries",
       Block({L"B=2", L"A=1"}),
       {{L"AA", L"new"}},
       Block({L"B=2", L"A=1", L"AA=new"})},
      {"empty value removes",
       Block({L"A=1", L"B=2"}),
       {{L"A", L""}},
       Block({L"B=2"})},
      {"removing a missing name changes nothing",
       Block({L"A=1"}),
       {{L"Z", L""}},
       Block({L"A=1"})},
      {"replacement moves to the end",
       Block({L"A=1", L"B=2"}),
       {{L"A", L"9"}},
       Block({L"B=2", L"A=9"})},
      {"changes in map order",
       Block({}),
       {{L"b", L"2"}, {L"C", L"3"}, {L"a", L"1"}},
       Block({L"C=3", L"a=1", L"b=2"})},
      {"PATH replaces Path",
       Block({L"Path=C:\\old", L"X=1"}),
       {{L"PATH", L"C:\\new"}},
       Block({L"X=1", L"PATH=C:\\new"})},
      {"removal ignores case",
       Block({L"Path=C:\\old"}),
       {{L"PATH", L""}},
       Block({})},
      {"later of two spellings wins",
       Block({L"path=x"}),
       {{L"PATH", L"upper"}, {L"Path", L"mixed"}},
       Block({L"Path=mixed"})},
      {"later removal of two spellings wins",
       Block({L"path=x"}),
       {{L"PATH", L"upper"}, {L"path", L""}},
       Block({})},
      {"drive directories are ordinary entries",
       Block({L"=C:=C:\\work", L"A=1"}),
       {{L"B", L"2"}},
       Block({L"=C:=C:\\work", L"A=1", L"B=2"})},
      {"an entry without '=' is named by all of it",
       Block({L"LONE", L"A=1"}),
       {{L"LONE", L""}},
       Block({L"A=1"})},
      {"value with '='", Block({}), {{L"K", L"a=b"}}, Block({L"K=a=b"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares whole strings with their nulls, so a missing or extra terminator fails too.
    EXPECT_EQ(AlterEnvironment(c.old_block.c_str(), c.changes), c.expected);
  }
}

TEST(AlterEnvironmentTest, WorksOnTheProcessBlock) {
  std::vector<wchar_t> block = GetEnvironmentBlock();
  ASSERT_FALSE(block.empty());
  std::wstring altered =
      AlterEnvironment(block.data(), {{L"VALUES_ENV_TEST_CHILD", L"1"}});
  // VALUES_ENV_TEST_CHILD=1 is 23 characters and its null makes 24; the closing null was already
  // counted in the old block. The sum holds only if the process has no such variable yet.
  EXPECT_EQ(altered.size(), block.size() + 24);
  // The last 25 characters are the new entry, its null and the block's closing null.
  EXPECT_EQ(altered.substr(altered.size() - 25),
            std::wstring(L"VALUES_ENV_TEST_CHILD=1") + L'\0' + L'\0');
}

TEST(AlterEnvironmentDeathTest, NullCharacterInAChangeCrashes) {
  std::wstring block = Block({});
  // The explicit length 3 keeps the text after the null, which a plain literal would lose.
  EnvironmentMap bad_value = {{L"K", std::wstring(L"a\0b", 3)}};
  EXPECT_CHECK_DEATH(AlterEnvironment(block.c_str(), bad_value));
  EnvironmentMap bad_name = {{std::wstring(L"K\0J", 3), L"v"}};
  EXPECT_CHECK_DEATH(AlterEnvironment(block.c_str(), bad_name));
}

}  // namespace
}  // namespace base
