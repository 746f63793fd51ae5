#include "base/threading/scoped_blocking_call.h"

#include <windows.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

class RecordingObserver : public internal::BlockingObserver {
 public:
  void BlockingStarted(BlockingType blocking_type) override {
    calls.push_back(blocking_type == BlockingType::kWillBlock
                        ? "started will-block"
                        : "started may-block");
  }
  void BlockingTypeUpgraded() override { calls.push_back("upgraded"); }
  void BlockingEnded() override {
    // The observer may change both error values; the scope must not let
    // that leak to the blocked code.
    ::SetLastError(ERROR_ACCESS_DENIED);
    errno = EACCES;
    calls.push_back("ended");
  }

  std::vector<std::string> calls;
};

class ScopedBlockingCallTest : public testing::Test {
 protected:
  ScopedBlockingCallTest() {
    internal::SetBlockingObserverForCurrentThread(&observer_);
  }
  ~ScopedBlockingCallTest() override {
    internal::SetBlockingObserverForCurrentThread(nullptr);
  }

  RecordingObserver observer_;
};

TEST_F(ScopedBlockingCallTest, NestedMayBlockScopesReportOneRegion) {
  {
    ScopedBlockingCall outer(FROM_HERE, BlockingType::kMayBlock);
    ScopedBlockingCall inner(FROM_HERE, BlockingType::kMayBlock);
  }
  EXPECT_EQ(observer_.calls,
            (std::vector<std::string>{"started may-block", "ended"}));
}

TEST_F(ScopedBlockingCallTest, WillBlockInsideMayBlockUpgradesOnce) {
  {
    ScopedBlockingCall outer(FROM_HERE, BlockingType::kMayBlock);
    ScopedBlockingCallWithBaseSyncPrimitives will(FROM_HERE,
                                                  BlockingType::kWillBlock);
    EXPECT_TRUE(will.is_will_block());
    ScopedBlockingCall again(FROM_HERE, BlockingType::kWillBlock);
    ScopedBlockingCall may_inside_will(FROM_HERE, BlockingType::kMayBlock);
    EXPECT_TRUE(may_inside_will.is_will_block());
  }
  EXPECT_EQ(observer_.calls, (std::vector<std::string>{"started may-block",
                                                       "upgraded", "ended"}));
}

TEST_F(ScopedBlockingCallTest, OutermostWillBlockStartsAsWillBlock) {
  {
    ScopedBlockingCall outer(FROM_HERE, BlockingType::kWillBlock);
    ScopedBlockingCall inner(FROM_HERE, BlockingType::kWillBlock);
  }
  EXPECT_EQ(observer_.calls,
            (std::vector<std::string>{"started will-block", "ended"}));
}

TEST_F(ScopedBlockingCallTest, SuccessiveScopesEachReportARegion) {
  { ScopedBlockingCall first(FROM_HERE, BlockingType::kMayBlock); }
  { ScopedBlockingCall second(FROM_HERE, BlockingType::kWillBlock); }
  EXPECT_EQ(observer_.calls,
            (std::vector<std::string>{"started may-block", "ended",
                                      "started will-block", "ended"}));
}

TEST_F(ScopedBlockingCallTest, ClosingLeavesTheBlockedCodesErrors) {
  {
    ScopedBlockingCall scope(FROM_HERE, BlockingType::kMayBlock);
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    errno = ENOENT;
  }
  ASSERT_EQ(observer_.calls.back(), "ended");
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(ScopedBlockingCallTest, ObserverOfOneThreadIsNotToldOfAnother) {
  std::thread([] {
    EXPECT_EQ(internal::GetBlockingObserverForCurrentThread(), nullptr);
    ScopedBlockingCall scope(FROM_HERE, BlockingType::kWillBlock);
  }).join();
  EXPECT_TRUE(observer_.calls.empty());
}

}  // namespace
}  // namespace base
