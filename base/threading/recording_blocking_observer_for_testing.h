// Test helper: a blocking observer that records what it is told, installed
// on the calling thread for its lifetime.
#ifndef BASE_THREADING_RECORDING_BLOCKING_OBSERVER_FOR_TESTING_H_
#define BASE_THREADING_RECORDING_BLOCKING_OBSERVER_FOR_TESTING_H_

#include <string>
#include <vector>

#include "base/threading/scoped_blocking_call.h"

namespace base::test {

class RecordingBlockingObserver : public internal::BlockingObserver {
 public:
  RecordingBlockingObserver() {
    internal::SetBlockingObserverForCurrentThread(this);
  }
  ~RecordingBlockingObserver() override {
    internal::SetBlockingObserverForCurrentThread(nullptr);
  }

  void BlockingStarted(BlockingType type) override {
    calls.push_back(type == BlockingType::kMayBlock ? "may-block"
                                                    : "will-block");
  }
  void BlockingTypeUpgraded() override { calls.push_back("upgraded"); }
  void BlockingEnded() override { calls.push_back("ended"); }

  // "may-block" / "will-block", "upgraded", "ended", in order.
  std::vector<std::string> calls;
};

}  // namespace base::test

#endif  // BASE_THREADING_RECORDING_BLOCKING_OBSERVER_FOR_TESTING_H_
