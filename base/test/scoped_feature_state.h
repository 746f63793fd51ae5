// Sets one feature's state for the life of a test scope and puts back the
// state it found, so tests can run both sides of a feature in one process.
#ifndef BASE_TEST_SCOPED_FEATURE_STATE_H_
#define BASE_TEST_SCOPED_FEATURE_STATE_H_

#include <optional>

#include "base/feature_list.h"

namespace base::test {

class ScopedFeatureState {
 public:
  ScopedFeatureState(const Feature& feature, bool enabled)
      : feature_(feature),
        previous_(FeatureList::SetStateForTesting(feature, enabled)) {}
  ScopedFeatureState(const ScopedFeatureState&) = delete;
  ScopedFeatureState& operator=(const ScopedFeatureState&) = delete;
  ~ScopedFeatureState() {
    FeatureList::SetStateForTesting(feature_, previous_);
  }

 private:
  const Feature& feature_;
  const std::optional<bool> previous_;
};

}  // namespace base::test

#endif  // BASE_TEST_SCOPED_FEATURE_STATE_H_
