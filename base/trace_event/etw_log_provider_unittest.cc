/*
 * Checks that log messages become trace events and that an attached session drives the program's
 * minimum log level. The fixture registers the provider, and a fake session then plays the
 * system's part: it enables or disables the provider and records the events sent. Tests log
 * through the LOG macro or call the handler directly, then compare the recorded type, level, size
 * and fields. The handler and the minimum level are process-wide, so the fixture saves both first
 * and puts them back at the end.
 */
#include "base/trace_event/etw_log_provider.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/at_exit.h"
#include "base/logging.h"
#include "base/win/test/fake_etw_session.h"
#include "gtest/gtest.h"

namespace logging {
namespace {

// {3C4A0D2E-6B1F-4C7A-8E55-90A1B2C3D4E5}
constexpr GUID kTestProvider = {
    0x3c4a0d2e,
    0x6b1f,
    0x4c7a,
    {0x8e, 0x55, 0x90, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5}};
using base::win::test::FakeEtwSession;
using base::win::test::RecordedEtwEvent;

// A wrong size is reported but does not stop the test, so the copy is capped at the bytes present;
// missing ones stay zero.
uint32_t ReadUint32(const std::string& bytes) {
  uint32_t value = 0;
  EXPECT_EQ(bytes.size(), sizeof(value));
  std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof(value)));
  return value;
}

class EtwLogProviderTest : public testing::Test {
 protected:
  // The old handler and level are read in the initializer list because the body's Initialize call
  // replaces the handler.
  EtwLogProviderTest()
      : previous_handler_(GetLogMessageHandler()),
        previous_min_level_(GetMinLogLevel()) {
    EXPECT_EQ(EtwLogProvider::Initialize(kTestProvider),
              static_cast<ULONG>(ERROR_SUCCESS));
  }
  ~EtwLogProviderTest() override {
    // Unregistering can itself reset the minimum level when a session is still attached, so the
    // saved level has to be written after it.
    EtwLogProvider::GetInstance()->Unregister();
    SetLogMessageHandler(previous_handler_);
    SetMinLogLevel(previous_min_level_);
  }

  // The control callback, as the system calls it when a session attaches.
  void Attach(UCHAR level, ULONG flags) {
    // A failed assertion here returns from this helper, not from the calling test.
    ASSERT_EQ(session_.Enable(EtwLogProvider::GetInstance(), level, flags),
              static_cast<ULONG>(ERROR_SUCCESS));
  }
  void Detach() {
    ASSERT_EQ(session_.Disable(EtwLogProvider::GetInstance()),
              static_cast<ULONG>(ERROR_SUCCESS));
  }
  const std::vector<RecordedEtwEvent>& events() const {
    return session_.events();
  }

  // The creation of the instance registers its exit callback here.
  base::AtExitRegistry exit_registry_;
  LogMessageHandlerFunction previous_handler_;
  LogSeverity previous_min_level_;
  FakeEtwSession session_;
};

TEST(EtwLogLevelTest, MapsLogSeveritiesToTraceLevels) {
  const struct {
    LogSeverity severity;
    uint8_t level;
  } kCases[] = {
      {-3, 7},
      {-1, 5},
      {LOGGING_INFO, 4},
      {LOGGING_WARNING, 3},
      {LOGGING_ERROR, 2},
      {LOGGING_FATAL, 1},
      {4, 0},
      {9, 0},
      {-1000, 255},
  };
  // The level is 4 - severity held to one byte: -1000 would give 1004 and becomes 255, while 4 and
  // 9 stop at 0.
  for (const auto& test_case : kCases) {
    EXPECT_EQ(LogSeverityToTraceLevel(test_case.severity), test_case.level)
        << test_case.severity;
  }
}

TEST_F(EtwLogProviderTest, SessionLevelSetsTheMinimumLogLevel) {
  const struct {
    UCHAR level;
    LogSeverity min_severity;
  } kCases[] = {
      {0, LOGGING_FATAL},
      {1, LOGGING_FATAL},
      {2, LOGGING_ERROR},
      {3, LOGGING_WARNING},
      {4, LOGGING_INFO},
      {5, -1},
      {6, -2},
      {255, -251},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(static_cast<int>(test_case.level));
    EXPECT_EQ(TraceLevelToMinLogSeverity(test_case.level),
              test_case.min_severity);
    // This is the level that detaching must bring back. With session level 5, attaching moves it
    // from ERROR to 4 - 5 = -1, and detaching returns it to ERROR.
    SetMinLogLevel(LOGGING_ERROR);
    Attach(test_case.level, 0);
    EXPECT_EQ(GetMinLogLevel(), test_case.min_severity);
    Detach();
    EXPECT_EQ(GetMinLogLevel(), LOGGING_ERROR);
  }
}

TEST_F(EtwLogProviderTest, InstallsItselfAsTheLogMessageHandler) {
  EXPECT_EQ(GetLogMessageHandler(), &EtwLogProvider::HandleLogMessage);
}

TEST_F(EtwLogProviderTest, LevelFourSessionGetsInfoAsFullEventsWithoutStack) {
  SetMinLogLevel(LOGGING_WARNING);
  Attach(4, 0);
  EXPECT_EQ(GetMinLogLevel(), LOGGING_INFO);

  // The LOG statement must stay directly below this line, since the event carries its line number.
  const int line = __LINE__ + 1;
  LOG(INFO) << "reaches the session";

  ASSERT_EQ(events().size(), 1u);
  const RecordedEtwEvent& event = events()[0];
  EXPECT_EQ(event.session, FakeEtwSession::kHandle);
  EXPECT_EQ(event.type, kLogMessageFull);
  EXPECT_EQ(event.level, 4);
  // Five fields of 16 bytes follow 48 bytes of header: 48 + 5 * 16 = 128.
  EXPECT_EQ(event.size, 128);
  EXPECT_EQ(event.flags, 0x120000u);
  EXPECT_EQ(std::memcmp(&event.guid, &kLogEventId, sizeof(GUID)), 0);
  ASSERT_EQ(event.fields.size(), 5u);
  // Without the stack flag the depth is 0 and the stack is empty, but both fields remain, so line,
  // file and text keep their positions.
  EXPECT_EQ(ReadUint32(event.fields[0]), 0u);
  EXPECT_TRUE(event.fields[1].empty());
  EXPECT_EQ(ReadUint32(event.fields[2]), static_cast<uint32_t>(line));
  EXPECT_EQ(event.fields[3], std::string(__FILE__) + '\0');
  EXPECT_EQ(event.fields[4], std::string("reaches the session\n") + '\0');

  Detach();
  EXPECT_EQ(GetMinLogLevel(), LOGGING_WARNING);
  LOG(INFO) << "not produced any more";
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(EtwLogProviderTest, MessagesBelowTheSavedLevelGoToTheSessionOnly) {
  SetMinLogLevel(LOGGING_WARNING);
  Attach(4, 0);
  const std::string header = "[1:2:INFO:x.cc(7)] ";
  const std::string info = header + "only traced\n";
  // True keeps the message out of the normal log, because INFO is below the WARNING level in force
  // before the session attached. The WARNING message that follows returns false and goes to both
  // places.
  EXPECT_TRUE(EtwLogProvider::HandleLogMessage(LOGGING_INFO, "x.cc", 7,
                                               header.size(), info));
  const std::string warning = header + "traced and logged\n";
  EXPECT_FALSE(EtwLogProvider::HandleLogMessage(LOGGING_WARNING, "x.cc", 7,
                                                header.size(), warning));
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[0].fields[4], std::string("only traced\n") + '\0');
  EXPECT_EQ(events()[1].level, 3);
}

TEST_F(EtwLogProviderTest, TextOnlyEventHoldsTheTextAfterTheHeader) {
  // With both flags set the text-only form wins: one field, no stack, and a size of 48 + 16 = 64.
  Attach(4, kMessageTextOnly | kCaptureStackTrace);
  const std::string header = "[1:2:ERROR:y.cc(9)] ";
  EtwLogProvider::HandleLogMessage(LOGGING_ERROR, "y.cc", 9, header.size(),
                                   header + "short form\n");
  ASSERT_EQ(events().size(), 1u);
  const RecordedEtwEvent& event = events()[0];
  EXPECT_EQ(event.type, kLogMessage);
  EXPECT_EQ(event.size, 64);
  EXPECT_EQ(event.level, 2);
  EXPECT_EQ(event.fields,
            std::vector<std::string>{std::string("short form\n") + '\0'});
}

TEST_F(EtwLogProviderTest, StackFlagAddsTheCallersStack) {
  Attach(4, kCaptureStackTrace);
  EtwLogProvider::HandleLogMessage(LOGGING_WARNING, nullptr, 3, 0, "w\n");
  ASSERT_EQ(events().size(), 1u);
  const RecordedEtwEvent& event = events()[0];
  ASSERT_EQ(event.fields.size(), 5u);
  const uint32_t depth = ReadUint32(event.fields[0]);
  EXPECT_GT(depth, 0u);
  EXPECT_LE(depth, 32u);
  // The field holds one pointer per frame, so 5 frames take 40 bytes where pointers have 8.
  EXPECT_EQ(event.fields[1].size(), depth * sizeof(void*));
  EXPECT_EQ(event.fields[3], std::string(1, '\0')) << "no file: empty text";
}

TEST_F(EtwLogProviderTest, LevelZeroSessionGetsNothingAndRaisesToFatal) {
  Attach(0, 0);
  EXPECT_EQ(GetMinLogLevel(), LOGGING_FATAL);
  // FATAL has trace level 1, still above the session's 0, so not even that is sent. Calling the
  // handler directly also keeps FATAL from ending the test process.
  for (LogSeverity severity :
       {LOGGING_INFO, LOGGING_WARNING, LOGGING_ERROR, LOGGING_FATAL}) {
    EXPECT_FALSE(
        EtwLogProvider::HandleLogMessage(severity, "z.cc", 1, 0, "text\n"));
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(EtwLogProviderTest, NoSessionMeansNoEvents) {
  const std::string line = "text\n";
  EXPECT_FALSE(
      EtwLogProvider::HandleLogMessage(LOGGING_ERROR, "z.cc", 1, 0, line));
  EXPECT_TRUE(events().empty());
}

TEST_F(EtwLogProviderTest, UnregisteringRestoresTheLevelOfAnAttachedSession) {
  SetMinLogLevel(LOGGING_ERROR);
  Attach(5, 0);
  EXPECT_EQ(GetMinLogLevel(), -1);
  // The session is still attached at this point. The fixture's destructor unregisters once more,
  // so a repeated call has to be harmless.
  EtwLogProvider::GetInstance()->Unregister();
  EXPECT_EQ(GetMinLogLevel(), LOGGING_ERROR);
  EXPECT_EQ(EtwLogProvider::GetInstance()->enable_level(), 0);
}

}  // namespace
}  // namespace logging
