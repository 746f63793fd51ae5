/*
 * Checks what a thread's blocking observer hears as scopes open, nest and close, and what closing
 * does to error values and trace events. The fixture's observer installs itself on the test thread
 * when constructed; a test usually opens its scopes in an inner block, whose end closes them, and
 * then compares the recorded calls. That observer also overwrites both error values at the end of
 * a region, which matters to the error test alone.
 */
#include "base/threading/scoped_blocking_call.h"
#include "base/threading/recording_blocking_observer_for_testing.h"

#include <windows.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/synchronization/lock.h"
#include "base/test/scoped_trace_capture.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// The observer may change both error values; the scope must not let that
// leak to the blocked code.
class ErrorChangingObserver : public test::RecordingBlockingObserver {
 public:
  void BlockingEnded() override {
    ::SetLastError(ERROR_ACCESS_DENIED);
    errno = EACCES;
    RecordingBlockingObserver::BlockingEnded();
  }
};

class ScopedBlockingCallTest : public testing::Test {
 protected:
  // Lives as long as the test object, so it outlives the scopes a test body opens, as an observer
  // must.
  ErrorChangingObserver observer_;
};

TEST_F(ScopedBlockingCallTest, NestedMayBlockScopesReportOneRegion) {
  {
    ScopedBlockingCall outer(FROM_HERE, BlockingType::kMayBlock);
    // Has a predecessor and adds no will-block, so neither its opening nor its closing is
    // reported.
    ScopedBlockingCall inner(FROM_HERE, BlockingType::kMayBlock);
  }
  EXPECT_EQ(observer_.calls, (std::vector<std::string>{"may-block", "ended"}));
}

TEST_F(ScopedBlockingCallTest, WillBlockInsideMayBlockUpgradesOnce) {
  {
    ScopedBlockingCall outer(FROM_HERE, BlockingType::kMayBlock);
    // The first will-block under a may-block scope, the one step here that reports an upgrade.
    ScopedBlockingCallWithBaseSyncPrimitives will(FROM_HERE,
                                                  BlockingType::kWillBlock);
    EXPECT_TRUE(will.is_will_block());
    // Its predecessor is already will-block, so nothing is reported.
    ScopedBlockingCall again(FROM_HERE, BlockingType::kWillBlock);
    // Asks for kMayBlock but inherits will-block from the scope around it.
    ScopedBlockingCall may_inside_will(FROM_HERE, BlockingType::kMayBlock);
    EXPECT_TRUE(may_inside_will.is_will_block());
  }
  EXPECT_EQ(observer_.calls,
            (std::vector<std::string>{"may-block", "upgraded", "ended"}));
}

TEST_F(ScopedBlockingCallTest, OutermostWillBlockStartsAsWillBlock) {
  {
    ScopedBlockingCall outer(FROM_HERE, BlockingType::kWillBlock);
    // The region already started as will-block, so there is nothing to upgrade.
    ScopedBlockingCall inner(FROM_HERE, BlockingType::kWillBlock);
  }
  EXPECT_EQ(observer_.calls, (std::vector<std::string>{"will-block", "ended"}));
}

// Closing the first scope sets the thread's current scope back to null, so the second is outermost
// again.
TEST_F(ScopedBlockingCallTest, SuccessiveScopesEachReportARegion) {
  { ScopedBlockingCall first(FROM_HERE, BlockingType::kMayBlock); }
  { ScopedBlockingCall second(FROM_HERE, BlockingType::kWillBlock); }
  EXPECT_EQ(observer_.calls, (std::vector<std::string>{"may-block", "ended",
                                                       "will-block", "ended"}));
}

TEST_F(ScopedBlockingCallTest, ClosingLeavesTheBlockedCodesErrors) {
  {
    ScopedBlockingCall scope(FROM_HERE, BlockingType::kMayBlock);
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    errno = ENOENT;
  }
  // Shows that the observer ran and overwrote both values; without that the two checks below would
  // prove nothing.
  ASSERT_EQ(observer_.calls.back(), "ended");
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(ScopedBlockingCallTest, ObserverOfOneThreadIsNotToldOfAnother) {
  // The observer pointer is thread-local, so the new thread starts with none and its scope has
  // nobody to tell.
  std::thread([] {
    EXPECT_EQ(internal::GetBlockingObserverForCurrentThread(), nullptr);
    ScopedBlockingCall scope(FROM_HERE, BlockingType::kWillBlock);
  }).join();
  EXPECT_TRUE(observer_.calls.empty());
}

TEST_F(ScopedBlockingCallTest, SpanEndsBeforeTheObserverHearsOfTheEnd) {
  test::ScopedTraceCapture capture({"base"});
  {
    ScopedBlockingCall scope(FROM_HERE, BlockingType::kMayBlock);
    ScopedBlockingCallWithBaseSyncPrimitives sync(FROM_HERE,
                                                  BlockingType::kMayBlock);
  }
  std::vector<std::string> trace;
  for (const auto& event : capture.Take()) {
    // Builds the phase letter, a space and the name, plus the function where the event carries
    // one, as in "B ScopedBlockingCall @TestBody".
    std::string entry =
        std::string(1, static_cast<char>(event.phase)) + " " + event.name;
    if (const auto* function = event.Field("function_name"))
      entry += " @" + std::get<std::string>(*function);
    trace.push_back(entry);
  }
  // The spans carry the location that opened them (the test's body).
  EXPECT_EQ(trace, (std::vector<std::string>{
                       "B ScopedBlockingCall @TestBody",
                       "B ScopedBlockingCallWithBaseSyncPrimitives @TestBody",
                       "E ScopedBlockingCallWithBaseSyncPrimitives",
                       "E ScopedBlockingCall"}));
  EXPECT_EQ(observer_.calls, (std::vector<std::string>{"may-block", "ended"}));
}

}  // namespace
}  // namespace base
