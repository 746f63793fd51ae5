#include "base/trace_event/etw_log_provider.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/at_exit.h"
#include "base/logging.h"
#include "gtest/gtest.h"

namespace logging {
namespace {

// {3C4A0D2E-6B1F-4C7A-8E55-90A1B2C3D4E5}
constexpr GUID kTestProvider = {
    0x3c4a0d2e,
    0x6b1f,
    0x4c7a,
    {0x8e, 0x55, 0x90, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5}};
constexpr TRACEHANDLE kSession = 0x5e55;

struct RecordedEvent {
  USHORT size = 0;
  ULONG flags = 0;
  GUID guid = {};
  UCHAR type = 0;
  UCHAR level = 0;
  std::vector<std::string> fields;
};

// A session that a test controls; a real one needs rights tests lack.
struct FakeSession {
  ULONG flags = 0;
  UCHAR level = 0;
  std::vector<RecordedEvent> events;
};
FakeSession* g_session = nullptr;

TRACEHANDLE WINAPI FakeGetTraceLoggerHandle(PVOID buffer) {
  return static_cast<WNODE_HEADER*>(buffer)->HistoricalContext;
}
ULONG WINAPI FakeGetTraceEnableFlags(TRACEHANDLE) {
  return g_session->flags;
}
UCHAR WINAPI FakeGetTraceEnableLevel(TRACEHANDLE) {
  return g_session->level;
}
ULONG WINAPI FakeTraceEvent(TRACEHANDLE session, PEVENT_TRACE_HEADER header) {
  EXPECT_EQ(session, kSession);
  RecordedEvent event;
  event.size = header->Size;
  event.flags = header->Flags;
  event.guid = header->Guid;
  event.type = header->Class.Type;
  event.level = header->Class.Level;
  const auto* fields = reinterpret_cast<const MOF_FIELD*>(header + 1);
  for (size_t i = 0; i < (header->Size - sizeof(*header)) / sizeof(MOF_FIELD);
       ++i) {
    event.fields.emplace_back(reinterpret_cast<const char*>(fields[i].DataPtr),
                              fields[i].Length);
  }
  g_session->events.push_back(std::move(event));
  return ERROR_SUCCESS;
}
constexpr base::win::EtwTraceFunctions kFakeFunctions = {
    &FakeGetTraceLoggerHandle, &FakeGetTraceEnableFlags,
    &FakeGetTraceEnableLevel, &FakeTraceEvent};

uint32_t ReadUint32(const std::string& bytes) {
  uint32_t value = 0;
  EXPECT_EQ(bytes.size(), sizeof(value));
  std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof(value)));
  return value;
}

class EtwLogProviderTest : public testing::Test {
 protected:
  EtwLogProviderTest()
      : previous_handler_(GetLogMessageHandler()),
        previous_min_level_(GetMinLogLevel()) {
    g_session = &session_;
    base::win::SetEtwTraceFunctionsForTesting(&kFakeFunctions);
    EXPECT_EQ(EtwLogProvider::Initialize(kTestProvider),
              static_cast<ULONG>(ERROR_SUCCESS));
  }
  ~EtwLogProviderTest() override {
    EtwLogProvider::GetInstance()->Unregister();
    SetLogMessageHandler(previous_handler_);
    SetMinLogLevel(previous_min_level_);
    base::win::SetEtwTraceFunctionsForTesting(nullptr);
    g_session = nullptr;
  }

  // Calls the control callback as the system does when a session attaches.
  void Attach(UCHAR level, ULONG flags) {
    session_.level = level;
    session_.flags = flags;
    WNODE_HEADER buffer = {};
    buffer.BufferSize = sizeof(buffer);
    buffer.HistoricalContext = kSession;
    ASSERT_EQ(
        base::win::EtwTraceProvider::OnTraceControl(
            WMI_ENABLE_EVENTS, EtwLogProvider::GetInstance(), nullptr, &buffer),
        static_cast<ULONG>(ERROR_SUCCESS));
  }
  void Detach() {
    ASSERT_EQ(base::win::EtwTraceProvider::OnTraceControl(
                  WMI_DISABLE_EVENTS, EtwLogProvider::GetInstance(), nullptr,
                  nullptr),
              static_cast<ULONG>(ERROR_SUCCESS));
  }

  // The creation of the instance registers its exit callback here.
  base::AtExitRegistry exit_registry_;
  LogMessageHandlerFunction previous_handler_;
  LogSeverity previous_min_level_;
  FakeSession session_;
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

  const int line = __LINE__ + 1;
  LOG(INFO) << "reaches the session";

  ASSERT_EQ(session_.events.size(), 1u);
  const RecordedEvent& event = session_.events[0];
  EXPECT_EQ(event.type, kLogMessageFull);
  EXPECT_EQ(event.level, 4);
  EXPECT_EQ(event.size, 128);
  EXPECT_EQ(event.flags, 0x120000u);
  EXPECT_EQ(std::memcmp(&event.guid, &kLogEventId, sizeof(GUID)), 0);
  ASSERT_EQ(event.fields.size(), 5u);
  EXPECT_EQ(ReadUint32(event.fields[0]), 0u);
  EXPECT_TRUE(event.fields[1].empty());
  EXPECT_EQ(ReadUint32(event.fields[2]), static_cast<uint32_t>(line));
  EXPECT_EQ(event.fields[3], std::string(__FILE__) + '\0');
  EXPECT_EQ(event.fields[4], std::string("reaches the session\n") + '\0');

  Detach();
  EXPECT_EQ(GetMinLogLevel(), LOGGING_WARNING);
  LOG(INFO) << "not produced any more";
  EXPECT_EQ(session_.events.size(), 1u);
}

TEST_F(EtwLogProviderTest, MessagesBelowTheSavedLevelGoToTheSessionOnly) {
  SetMinLogLevel(LOGGING_WARNING);
  Attach(4, 0);
  const std::string header = "[1:2:INFO:x.cc(7)] ";
  const std::string info = header + "only traced\n";
  EXPECT_TRUE(EtwLogProvider::HandleLogMessage(LOGGING_INFO, "x.cc", 7,
                                               header.size(), info));
  const std::string warning = header + "traced and logged\n";
  EXPECT_FALSE(EtwLogProvider::HandleLogMessage(LOGGING_WARNING, "x.cc", 7,
                                                header.size(), warning));
  ASSERT_EQ(session_.events.size(), 2u);
  EXPECT_EQ(session_.events[0].fields[4], std::string("only traced\n") + '\0');
  EXPECT_EQ(session_.events[1].level, 3);
}

TEST_F(EtwLogProviderTest, TextOnlyEventHoldsTheTextAfterTheHeader) {
  Attach(4, kMessageTextOnly | kCaptureStackTrace);
  const std::string header = "[1:2:ERROR:y.cc(9)] ";
  EtwLogProvider::HandleLogMessage(LOGGING_ERROR, "y.cc", 9, header.size(),
                                   header + "short form\n");
  ASSERT_EQ(session_.events.size(), 1u);
  const RecordedEvent& event = session_.events[0];
  EXPECT_EQ(event.type, kLogMessage);
  EXPECT_EQ(event.size, 64);
  EXPECT_EQ(event.level, 2);
  EXPECT_EQ(event.fields,
            std::vector<std::string>{std::string("short form\n") + '\0'});
}

TEST_F(EtwLogProviderTest, StackFlagAddsTheCallersStack) {
  Attach(4, kCaptureStackTrace);
  EtwLogProvider::HandleLogMessage(LOGGING_WARNING, nullptr, 3, 0, "w\n");
  ASSERT_EQ(session_.events.size(), 1u);
  const RecordedEvent& event = session_.events[0];
  ASSERT_EQ(event.fields.size(), 5u);
  const uint32_t depth = ReadUint32(event.fields[0]);
  EXPECT_GT(depth, 0u);
  EXPECT_LE(depth, 32u);
  EXPECT_EQ(event.fields[1].size(), depth * sizeof(void*));
  EXPECT_EQ(event.fields[3], std::string(1, '\0')) << "no file: empty text";
}

TEST_F(EtwLogProviderTest, LevelZeroSessionGetsNothingAndRaisesToFatal) {
  Attach(0, 0);
  EXPECT_EQ(GetMinLogLevel(), LOGGING_FATAL);
  for (LogSeverity severity :
       {LOGGING_INFO, LOGGING_WARNING, LOGGING_ERROR, LOGGING_FATAL}) {
    EXPECT_FALSE(
        EtwLogProvider::HandleLogMessage(severity, "z.cc", 1, 0, "text\n"));
  }
  EXPECT_TRUE(session_.events.empty());
}

TEST_F(EtwLogProviderTest, NoSessionMeansNoEvents) {
  const std::string line = "text\n";
  EXPECT_FALSE(
      EtwLogProvider::HandleLogMessage(LOGGING_ERROR, "z.cc", 1, 0, line));
  EXPECT_TRUE(session_.events.empty());
}

TEST_F(EtwLogProviderTest, UnregisteringRestoresTheLevelOfAnAttachedSession) {
  SetMinLogLevel(LOGGING_ERROR);
  Attach(5, 0);
  EXPECT_EQ(GetMinLogLevel(), -1);
  EtwLogProvider::GetInstance()->Unregister();
  EXPECT_EQ(GetMinLogLevel(), LOGGING_ERROR);
  EXPECT_EQ(EtwLogProvider::GetInstance()->enable_level(), 0);
}

}  // namespace
}  // namespace logging
