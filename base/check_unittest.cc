/*
 * Exercises the check macros along their two ways of failing. A fatal failure runs as a death
 * test, where a child process crashes and the parent matches its exit and its stderr text. A
 * failure that is not fatal yet returns to its caller, so NonFatalCheckTest swaps in a log handler
 * that collects lines and a dump capture that counts requests, and the tests look at both
 * afterwards. Between the two, plain tests call the value and message formatters directly and free
 * what they return.
 */
#include "base/check.h"

#include <windows.h>

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/check_op.h"
#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/logging.h"
#include "base/notreached.h"
#include "base/test/check_death.h"
#include "base/test/scoped_dump_capture.h"
#include "gtest/gtest-spi.h"
#include "gtest/gtest.h"

namespace logging {
namespace {

TEST(CheckDeathTest, BareCheckCrashesWithoutMessage) {
  int value = 1;
  EXPECT_CHECK_DEATH(CHECK(value == 2) << "never formatted");
}

TEST(CheckDeathTest, BareCheckDeathRefusesOtherEndings) {
  // An abort is no trap, and a check that writes its message is no bare
  // check.
  EXPECT_NONFATAL_FAILURE(EXPECT_CHECK_DEATH(std::abort()),
                          "died but not with expected exit code");
  // CHECK_EQ does crash here, but it leaves "Check failed: 1 == 2 (1 vs. 2)" on stderr, so the
  // match on the error text is what fails.
  EXPECT_NONFATAL_FAILURE(EXPECT_CHECK_DEATH(CHECK_EQ(1, 2)),
                          "died but not with expected error");
}

TEST(CheckDeathTest, PassingChecksDoNotCrash) {
  int value = 1;
  CHECK(value == 1);
  CHECK(value == 1, base::NotFatalUntil::M138) << "text";
  CHECK_EQ(value, 1);
  CHECK_LT(value, 2u);
  CHECK_GE(static_cast<uint64_t>(value), 1);
  CHECK_NE(value, 2, base::NotFatalUntil::M140);
  DCHECK(value == 1);
  DCHECK_NE(value, 0);
  PCHECK(value == 1);
  DUMP_WILL_BE_CHECK(value == 1);
}

TEST(CheckDeathTest, MilestoneBeforeThisReleaseWritesConditionAndCrashes) {
  int value = 1;
  EXPECT_DEATH(CHECK(value == 2, base::NotFatalUntil::M138) << "extra text",
               "FATAL:base/check_unittest\\.cc:\\d+\\] Check failed: "
               "value == 2\\. extra text");
}

TEST(CheckDeathTest, ComparisonCheckWritesBothValues) {
  uint64_t three = 3;
  uint64_t four = 4;
  EXPECT_DEATH(CHECK_EQ(three, four),
               "Check failed: three == four \\(3 vs\\. 4\\)\\. ");
  // With the built-in operator -1 would turn into 4294967295, the check would pass and the child
  // would not die.
  int minus_one = -1;
  unsigned int zero = 0;
  // Mixed signedness compares by value: -1 is less than 0u.
  EXPECT_DEATH(CHECK_GT(minus_one, zero) << "after",
               "Check failed: minus_one > zero \\(-1 vs\\. 0\\)\\. after");
  // The right operand is a temporary that is gone before the loop body of CHECK_OP runs. The
  // message can still show it because both values become heap texts within the loop's initializer.
  std::string a = "left";
  EXPECT_DEATH(CHECK_EQ(a, std::string("right")),
               "Check failed: a == std::string\\(\"right\"\\) "
               "\\(left vs\\. right\\)");
}

TEST(CheckDeathTest, FailedDcheckWritesItsCondition) {
#if DCHECK_IS_ON()
  int value = 1;
  EXPECT_DEATH(DCHECK(value == 2), "Check failed: value == 2\\. ");
  EXPECT_DEATH(DCHECK_EQ(value, 2), "Check failed: value == 2 \\(1 vs\\. 2\\)");
#else
  GTEST_SKIP() << "DCHECKs are off in this build";
#endif
}

TEST(CheckDeathTest, NotReachedCrashes) {
  EXPECT_CHECK_DEATH(NOTREACHED());
  EXPECT_DEATH(NOTREACHED(base::NotFatalUntil::M138),
               "Check failed: false\\. ");
}

TEST(CheckDeathTest, PcheckWritesTheErrorCurrentAtTheFailure) {
  const std::string expected =
      "Check failed: file != INVALID_HANDLE_VALUE\\. while opening: " +
      std::string(".*\\(0x2\\)");
  // The streamed operand sets error 5 while the message is being built. The text must still end in
  // 0x2, so the check has to take the last error before it evaluates what is streamed into it.
  EXPECT_DEATH(
      {
        HANDLE file = ::CreateFileW(L"Z:\\does\\not\\exist.txt", GENERIC_READ,
                                    0, nullptr, OPEN_EXISTING, 0, nullptr);
        // ERROR_FILE_NOT_FOUND (2) or ERROR_PATH_NOT_FOUND (3).
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        PCHECK(file != INVALID_HANDLE_VALUE)
            << "while opening" << (::SetLastError(ERROR_ACCESS_DENIED), "");
      },
      expected.c_str());
}

TEST(CheckDeathTest, LogFatalCrashesEvenWithSwallowingHandler) {
  // The crash must not depend on the message being logged: the handler returns true for every
  // message, yet the child still has to die.
  EXPECT_CHECK_DEATH({
    SetLogMessageHandler([](LogSeverity, const char*, int, size_t,
                            const std::string&) { return true; });
    CHECK(false, base::NotFatalUntil::M120);
  });
}

struct CheckOpValueCase {
  char* text;
  const char* expected;
};

TEST(FormatCheckOpTest, FormatsIntegersAsTheirDecimalText) {
  // Three integer rows sit at the edge of their type; the lowest int32_t is written as a
  // subtraction because the literal 2147483648 does not fit an int. The value true has to take the
  // bool branch, as the integer branch would print 1, and 2.5 goes through a LogStream.
  const CheckOpValueCase cases[] = {
      {FormatCheckOpValue(int32_t{-2147483647 - 1}), "-2147483648"},
      {FormatCheckOpValue(uint32_t{4294967295u}), "4294967295"},
      {FormatCheckOpValue(uint64_t{18446744073709551615ull}),
       "18446744073709551615"},
      {FormatCheckOpValue(int64_t{-5}), "-5"},
      {CheckOpValueStr(true), "true"},
      {CheckOpValueStr(nullptr), "nullptr"},
      {CheckOpValueStr(2.5), "2.5"},
  };
  for (const CheckOpValueCase& c : cases) {
    EXPECT_STREQ(c.text, c.expected);
    free(c.text);
  }
  // FormatCheckOpMessage frees both value texts, so the message is the one block left to free.
  char* message = FormatCheckOpMessage("a == b", FormatCheckOpValue(3u),
                                       FormatCheckOpValue(4u));
  EXPECT_STREQ(message, "a == b (3 vs. 4)");
  free(message);
}

// Non-fatal failures: they log, request a throttled dump and go on.
// Each test starts with every location free to dump and counts only its own
// dumps.
class NonFatalCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    base::debug::InitCrashKeyImplementation();
    previous_handler_ = GetLogMessageHandler();
    SetLogMessageHandler(&Capture);
    g_lines = &lines_;
  }
  // The old handler goes back first, so that no later message reaches Capture. The pointer is
  // cleared because lines_ dies with the fixture.
  void TearDown() override {
    SetLogMessageHandler(previous_handler_);
    g_lines = nullptr;
  }

  static bool Capture(LogSeverity severity,
                      const char*,
                      int,
                      size_t,
                      const std::string& str) {
    // Null between the handler's installation and the last line of SetUp; a message logged then is
    // dropped.
    if (g_lines)
      g_lines->push_back({severity, str});
    return true;
  }

  struct Line {
    LogSeverity severity;
    std::string str;
  };
  static inline std::vector<Line>* g_lines = nullptr;
  std::vector<Line> lines_;
  base::test::ScopedDumpCapture dumps_;

 private:
  LogMessageHandlerFunction previous_handler_ = nullptr;
};

TEST_F(NonFatalCheckTest, LaterMilestoneLogsErrorAndDumpsOncePerLocation) {
  int value = 1;
  for (int i = 0; i < 2; ++i)
    CHECK(value == 2, base::NotFatalUntil::M154) << "round " << i;

  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].severity, LOGGING_ERROR);
  EXPECT_NE(lines_[0].str.find("Check failed: value == 2. round 0"),
            std::string::npos)
      << lines_[0].str;
  // Both rounds fail at the same location: each logs its line, but the second dump request is
  // throttled, giving 1 dump and 1 throttled request.
  EXPECT_EQ(dumps_.dump_count(), 1);
  EXPECT_EQ(dumps_.uploaded_count(), 1);
  EXPECT_EQ(dumps_.throttled_count(), 1);
}

TEST_F(NonFatalCheckTest, DumpWillBeCheckAndNonFatalNotReachedGoOn) {
  int value = 1;
  DUMP_WILL_BE_CHECK(value == 3) << "dump will be";
  DUMP_WILL_BE_NOTREACHED() << "odd state";
  NOTREACHED(base::NotFatalUntil::M160) << "later";
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_TRUE(
      lines_[0].str.ends_with("Check failed: value == 3. dump will be\n"))
      << lines_[0].str;
  EXPECT_TRUE(lines_[1].str.ends_with("NOTREACHED hit. odd state\n"))
      << lines_[1].str;
  EXPECT_TRUE(lines_[2].str.ends_with("Check failed: false. later\n"))
      << lines_[2].str;
  for (const Line& line : lines_)
    EXPECT_EQ(line.severity, LOGGING_ERROR);
  EXPECT_EQ(dumps_.dump_count(), 3);
}

TEST_F(NonFatalCheckTest, TextAndStreamedValuesKeepTheirOrder) {
  int value = 1;
  const std::string text = "five";
  // std::hex adds no text of its own and acts on the number after it, so 255 comes out as "ff"
  // right behind " six".
  CHECK(value == 2, base::NotFatalUntil::M154)
      << "one " << std::string_view("two ") << 3 << " four " << text << L" six"
      << std::hex << 255;
  DUMP_WILL_BE_NOTREACHED() << "only " << std::string_view("text");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_TRUE(lines_[0].str.ends_with(
      "Check failed: value == 2. one two 3 four five sixff\n"))
      << lines_[0].str;
  EXPECT_TRUE(lines_[1].str.ends_with("NOTREACHED hit. only text\n"))
      << lines_[1].str;
}

TEST_F(NonFatalCheckTest, FailureKeepsLastErrorAndErrno) {
  ::SetLastError(0x4321);
  errno = 21;
  int value = 1;
  // 0x4321 is 17185 in decimal. The streamed call must still see it, so neither the comparison nor
  // the set-up of the message may disturb the last error.
  CHECK(value == 0, base::NotFatalUntil::M155) << "error " << ::GetLastError();
  // Both values are copied before the first EXPECT, since the assertion code may itself change
  // them.
  const DWORD last_error = ::GetLastError();
  const int error_number = errno;
  EXPECT_EQ(last_error, 0x4321u);
  EXPECT_EQ(error_number, 21);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].str.ends_with("error 17185\n")) << lines_[0].str;
}

TEST_F(NonFatalCheckTest, ComparisonWithLaterMilestoneGoesOn) {
  uint64_t three = 3;
  CHECK_EQ(three, 4u, base::NotFatalUntil::M154);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(
      lines_[0].str.ends_with("Check failed: three == 4u (3 vs. 4). \n"))
      << lines_[0].str;
}

// The keys are read in a fresh process, where they are made on first use
// after the store is installed.
TEST_F(NonFatalCheckTest, DumpCarriesTheMessageAndMilestoneKeys) {
  // The child exits with 3 if every crash key is empty after the failed CHECK and with 4 if not.
  // What the dump function saw goes to stderr, where the death test looks for it. The string seen
  // is static because the lambda handed over as the dump function captures nothing.
  EXPECT_EXIT(
      {
        base::debug::InitCrashKeyImplementation();
        static std::string seen;
        base::debug::SetDumpWithoutCrashingFunction([] {
          for (auto* a = base::debug::CrashAnnotationList::Get()->head(); a;
               a = a->link_node()) {
            seen +=
                std::string(a->name()) + "=" +
                std::string(static_cast<const char*>(a->value()), a->size()) +
                ";";
          }
        });
        CHECK(false, base::NotFatalUntil::M160) << "keyed";
        fprintf(stderr, "%s\n", seen.c_str());
        fflush(stderr);
        // Cleared after the dump.
        bool cleared = true;
        for (auto* a = base::debug::CrashAnnotationList::Get()->head(); a;
             a = a->link_node()) {
          cleared = cleared && a->size() == 0;
        }
        _exit(cleared ? 3 : 4);
      },
      testing::ExitedWithCode(3),
      "Logging-FATAL_MILESTONE=160;.*Logging-DUMP_WILL_BE_CHECK_MESSAGE="
      "check_unittest\\.cc:\\d+: Check failed: false\\. keyed;");
}

}  // namespace
}  // namespace logging
