/*
 * Drives the provider through its control callback and checks the stored session values, the hooks
 * and the events written. Tests on the fixture enable and disable through a fake session and read
 * the written events back from it; those named EtwTraceProviderSystemTest have no fake and meet
 * the system's own functions. RecordingProvider logs each hook with the level visible at that
 * moment, so one list of strings shows both the order of the hooks and when the fields change.
 */
#include "base/win/event_trace_provider.h"

#include <string>
#include <vector>

#include "base/win/test/fake_etw_session.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

// {5E1C4B1A-0F5B-4E0C-9A47-2B0D5C1E9F31}
constexpr GUID kTestProvider = {
    0x5e1c4b1a,
    0x0f5b,
    0x4e0c,
    {0x9a, 0x47, 0x2b, 0x0d, 0x5c, 0x1e, 0x9f, 0x31}};

// Records the order of its hooks and the fields each one saw.
class RecordingProvider : public EtwTraceProvider {
 public:
  RecordingProvider() : EtwTraceProvider(kTestProvider) {}
  // Unregisters while the overrides below still apply and `calls` still exists; in the base
  // destructor neither would be true.
  ~RecordingProvider() override { Unregister(); }

  std::vector<std::string> calls;

 protected:
  void OnEventsEnabled() override {
    calls.push_back("enabled level " + std::to_string(enable_level()));
  }
  void OnEventsDisabled() override {
    calls.push_back("disabled level " + std::to_string(enable_level()));
  }
  void AfterEventsDisabled() override {
    calls.push_back("after level " + std::to_string(enable_level()));
  }
};

class EtwTraceProviderTest : public testing::Test {
 protected:
  // The levels that got past the provider's filter, in the order the session holds them.
  std::vector<UCHAR> WrittenLevels() const {
    std::vector<UCHAR> levels;
    for (const test::RecordedEtwEvent& event : session_.events())
      levels.push_back(event.level);
    return levels;
  }

  // A fixture member, so it outlives the providers that the test bodies create as locals and whose
  // destructors unregister.
  test::FakeEtwSession session_;
};

// Everything but the size and the level stays zero; the level is the one field the provider's
// filter reads.
EVENT_TRACE_HEADER EventOfLevel(UCHAR level) {
  EVENT_TRACE_HEADER header = {};
  header.Size = sizeof(header);
  header.Class.Level = level;
  return header;
}

TEST_F(EtwTraceProviderTest, ZeroGuidIsRefusedWithoutRegistering) {
  EtwTraceProvider provider;
  EXPECT_EQ(provider.Register(), static_cast<ULONG>(ERROR_INVALID_NAME));
  EXPECT_EQ(provider.registration_handle(), 0u);
}

TEST_F(EtwTraceProviderTest, RegistersAndUnregistersWithTheSystem) {
  EtwTraceProvider provider(kTestProvider);
  // This reaches the real system even under the fixture, because registration is not part of the
  // replaceable function table.
  EXPECT_EQ(provider.Register(), static_cast<ULONG>(ERROR_SUCCESS));
  EXPECT_NE(provider.registration_handle(), 0u);
  EXPECT_EQ(provider.Unregister(), static_cast<ULONG>(ERROR_SUCCESS));
  EXPECT_EQ(provider.registration_handle(), 0u);
}

TEST_F(EtwTraceProviderTest, EnableStoresTheSessionAndRunsTheHook) {
  RecordingProvider provider;
  EXPECT_EQ(session_.Enable(&provider, 4, 0x3),
            static_cast<ULONG>(ERROR_SUCCESS));
  EXPECT_EQ(provider.session_handle(), test::FakeEtwSession::kHandle);
  EXPECT_EQ(provider.enable_flags(), 0x3u);
  EXPECT_EQ(provider.enable_level(), 4);
  EXPECT_EQ(provider.calls, std::vector<std::string>{"enabled level 4"});
}

TEST_F(EtwTraceProviderTest, EachEnableOverwritesTheSessionValues) {
  RecordingProvider provider;
  ASSERT_EQ(session_.Enable(&provider, 4, 0x3),
            static_cast<ULONG>(ERROR_SUCCESS));
  // There is no disable in between: the second enable replaces handle, flags and level and runs
  // only the enabled hook, so the list below holds no disabled entry.
  ASSERT_EQ(session_.Enable(&provider, 2, 0x1, /*handle=*/0x77),
            static_cast<ULONG>(ERROR_SUCCESS));
  EXPECT_EQ(provider.session_handle(), 0x77u);
  EXPECT_EQ(provider.enable_flags(), 0x1u);
  EXPECT_EQ(provider.enable_level(), 2);
  EXPECT_EQ(provider.calls,
            (std::vector<std::string>{"enabled level 4", "enabled level 2"}));
}

TEST_F(EtwTraceProviderTest, DisableRunsHooksAroundTheClearing) {
  RecordingProvider provider;
  session_.Enable(&provider, 5, 0x1);
  EXPECT_EQ(session_.Disable(&provider), static_cast<ULONG>(ERROR_SUCCESS));
  EXPECT_EQ(provider.session_handle(), 0u);
  EXPECT_EQ(provider.enable_flags(), 0u);
  EXPECT_EQ(provider.enable_level(), 0);
  // Level 5 in the first disable hook and 0 in the second place the clearing between the two.
  EXPECT_EQ(provider.calls,
            (std::vector<std::string>{"enabled level 5", "disabled level 5",
                                      "after level 0"}));
}

TEST_F(EtwTraceProviderTest, OtherRequestsAreRefusedAndChangeNothing) {
  RecordingProvider provider;
  session_.Enable(&provider, 3, 0);
  for (WMIDPREQUESTCODE request :
       {WMI_GET_ALL_DATA, WMI_GET_SINGLE_INSTANCE, WMI_SET_SINGLE_INSTANCE,
        WMI_SET_SINGLE_ITEM, WMI_ENABLE_COLLECTION, WMI_DISABLE_COLLECTION}) {
    WNODE_HEADER buffer = {};
    buffer.BufferSize = sizeof(buffer);
    buffer.HistoricalContext = 0x1234;
    // Called directly with the provider as context, the way the system would pass it.
    EXPECT_EQ(
        EtwTraceProvider::OnTraceControl(request, &provider, nullptr, &buffer),
        static_cast<ULONG>(ERROR_INVALID_PARAMETER));
  }
  EXPECT_EQ(provider.enable_level(), 3);
  EXPECT_EQ(provider.session_handle(), test::FakeEtwSession::kHandle);
  // The single entry comes from the enable at the top; none of the refused requests ran a hook.
  EXPECT_EQ(provider.calls.size(), 1u);
}

TEST_F(EtwTraceProviderTest, FailedLoggerLookupLeavesTheProviderAlone) {
  RecordingProvider provider;
  // Handle 0 counts as a failed lookup, and ERROR_INVALID_HANDLE is what EnableEvents answers when
  // the last error holds no failure of its own.
  EXPECT_EQ(session_.Enable(&provider, 4, 0, /*handle=*/0),
            static_cast<ULONG>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(provider.session_handle(), 0u);
  EXPECT_EQ(provider.enable_level(), 0);
  EXPECT_TRUE(provider.calls.empty());
}

// The system answers a buffer that names no session with
// INVALID_HANDLE_VALUE; that must not count as a session.
TEST(EtwTraceProviderSystemTest, BogusEnableBufferDoesNotEnable) {
  RecordingProvider provider;
  WNODE_HEADER buffer = {};
  buffer.BufferSize = sizeof(buffer);
  buffer.HistoricalContext = 0x7fff00001234;
  // The error code depends on the system's last error, so the test asks only that it is not
  // success.
  EXPECT_NE(EtwTraceProvider::OnTraceControl(WMI_ENABLE_EVENTS, &provider,
                                             nullptr, &buffer),
            static_cast<ULONG>(ERROR_SUCCESS));
  EXPECT_EQ(provider.session_handle(), 0u);
  EXPECT_EQ(provider.enable_level(), 0);
  EXPECT_TRUE(provider.calls.empty());
}

// A level-0 event of a provider no session enabled reaches the system with
// no session, and the system's refusal reaches the caller.
TEST(EtwTraceProviderSystemTest, AWriteWithoutASessionReturnsTheSystemsError) {
  RecordingProvider provider;
  // Level 0 passes the filter even here, since the provider's level is also 0 and 0 < 0 is false.
  EVENT_TRACE_HEADER event = EventOfLevel(0);
  event.Flags = WNODE_FLAG_TRACED_GUID;
  EXPECT_NE(provider.TraceLoggingWriteIfEnabled(&event),
            static_cast<ULONG>(ERROR_SUCCESS));
}

TEST_F(EtwTraceProviderTest, WritesOnlyEventsTheSessionLevelAdmits) {
  RecordingProvider provider;
  session_.Enable(&provider, 4, 0);
  EVENT_TRACE_HEADER verbose = EventOfLevel(5);
  EVENT_TRACE_HEADER info = EventOfLevel(4);
  EVENT_TRACE_HEADER error = EventOfLevel(2);
  // Level 5 is above the session's 4, so the event is dropped and 0 returned. Levels 4 and 2 pass
  // and appear below in the order they were written.
  EXPECT_EQ(provider.TraceLoggingWriteIfEnabled(&verbose), 0u);
  provider.TraceLoggingWriteIfEnabled(&info);
  provider.TraceLoggingWriteIfEnabled(&error);
  EXPECT_EQ(WrittenLevels(), (std::vector<UCHAR>{4, 2}));
}

TEST_F(EtwTraceProviderTest, DisabledProviderWritesOnlyLevelZero) {
  RecordingProvider provider;
  EVENT_TRACE_HEADER fatal = EventOfLevel(1);
  EVENT_TRACE_HEADER always = EventOfLevel(0);
  // The provider was never enabled, so its level is 0: 0 < 1 drops this event, while 0 < 0 is
  // false and lets the next one through.
  provider.TraceLoggingWriteIfEnabled(&fatal);
  provider.TraceLoggingWriteIfEnabled(&always);
  EXPECT_EQ(WrittenLevels(), (std::vector<UCHAR>{0}));
}

TEST_F(EtwTraceProviderTest, UnregisterDisablesAnAttachedSession) {
  RecordingProvider provider;
  ASSERT_EQ(provider.Register(), static_cast<ULONG>(ERROR_SUCCESS));
  session_.Enable(&provider, 2, 0);
  // The nonzero session handle makes Unregister disable first. When the destructor unregisters
  // again the handle is 0, so the hooks do not run a second time.
  provider.Unregister();
  EXPECT_EQ(provider.session_handle(), 0u);
  EXPECT_EQ(provider.calls,
            (std::vector<std::string>{"enabled level 2", "disabled level 2",
                                      "after level 0"}));
}

}  // namespace
}  // namespace base::win
