/*
 * Checks the status text, the two log lines of a wait that needs no probe, and the retry rule. The
 * first two use the real memory figures of the machine; the probe loop gets scripted answers and a
 * counting pause, so its cases never sleep.
 */
#include "brisel/updater/util/committable_memory.h"

#include <windows.h>

#include <regex>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

TEST(MemoryStatusTextTest, NamesPageFileAndMemory) {
  const std::string text = GetMemoryStatusText();
  EXPECT_TRUE(std::regex_match(
      text, std::regex("available: [0-9]+M, total: [0-9]+M, phys: [0-9]+G")))
      << text;
}

TEST(WaitForCommittableMemoryTest, WithPageFileFreeOnlyLogsTwice) {
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof(status);
  ASSERT_TRUE(::GlobalMemoryStatusEx(&status));
  if (status.ullAvailPageFile < 10'000'000) {
    GTEST_SKIP() << "this machine is short of page file";
  }
  // The level -1 lets the VLOG(1) lines reach the capture. The old level is put back before the
  // assertions, since a failed ASSERT leaves the test at once.
  const logging::LogSeverity old_level = logging::GetMinLogLevel();
  logging::SetMinLogLevel(-1);
  base::test::ScopedLogCapture capture;
  WaitForCommittableMemory();
  logging::SetMinLogLevel(old_level);
  ASSERT_EQ(capture.lines.size(), 2u);
  for (const auto& [severity, text] : capture.lines) {
    EXPECT_TRUE(text.starts_with("available: ")) << text;
  }
}

TEST(ProbeCommittableMemoryTest, RetriesOnlyLackOfCommitCharge) {
  struct {
    std::vector<DWORD> answers;  // The last one repeats.
    bool committed;
    int attempts;
  } cases[] = {
      {{ERROR_SUCCESS}, true, 1},
      {{ERROR_COMMITMENT_LIMIT, ERROR_PAGEFILE_QUOTA, ERROR_NOT_ENOUGH_MEMORY,
        ERROR_COMMITMENT_MINIMUM, ERROR_SUCCESS},
       true,
       5},
      {{ERROR_COMMITMENT_LIMIT}, false, 25},
      {{ERROR_NOT_ENOUGH_MEMORY, ERROR_ACCESS_DENIED}, false, 2},
      {{ERROR_INVALID_PARAMETER}, false, 1},
  };
  for (const auto& c : cases) {
    int attempts = 0;
    int pauses = 0;
    const bool committed = internal::ProbeCommittableMemory(
        [&] {
          // The index stops at the last answer: with a lone ERROR_COMMITMENT_LIMIT all 25 attempts
          // read index 0.
          const size_t index =
              std::min<size_t>(attempts++, c.answers.size() - 1);
          return c.answers[index];
        },
        [&] { ++pauses; });
    EXPECT_EQ(committed, c.committed);
    EXPECT_EQ(attempts, c.attempts);
    // A pause between attempts, none after the last.
    EXPECT_EQ(pauses, c.attempts - 1);
    if (!committed) {
      // The last error must be the answer of the final attempt: the fourth case makes two
      // attempts, so index 1, ERROR_ACCESS_DENIED.
      EXPECT_EQ(
          ::GetLastError(),
          c.answers[std::min<size_t>(attempts - 1, c.answers.size() - 1)]);
    }
  }
}

}  // namespace
}  // namespace updater
