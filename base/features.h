// The features of the foundation and the scheduler, with their parameters.
#ifndef BASE_FEATURES_H_
#define BASE_FEATURES_H_

#include <string>

#include "base/feature_list.h"
#include "base/time/time.h"

namespace base::features {

// Delayed tasks carry the process-wide leeway.
BASE_DECLARE_FEATURE(kAddTaskLeeway);
extern const FeatureParam<TimeDelta> kMaxPreciseDelay;

BASE_DECLARE_FEATURE(kFeatureParamWithCache);
BASE_DECLARE_FEATURE(kInheritTaskImportanceByDefault);
BASE_DECLARE_FEATURE(kMallocDumpProviderPopulateDiscardableBytes);
BASE_DECLARE_FEATURE(kPreventReparsePointTraversal);

BASE_DECLARE_FEATURE(kRecordLockAcquisitionTime);
extern const FeatureParam<std::string> kRecordLockAcquisitionTimeAllowedThreads;

BASE_DECLARE_FEATURE(kRetryCreateFileMappingOnCommitLimit);
BASE_DECLARE_FEATURE(kSimdutfBase64Encode);

BASE_DECLARE_FEATURE(kThreadPoolForegroundBlockingTimeouts);
extern const FeatureParam<TimeDelta> kMayBlockThreshold;
extern const FeatureParam<TimeDelta> kBlockedWorkersPoll;

BASE_DECLARE_FEATURE(kUseEcoQoSForBackgroundProcess);
BASE_DECLARE_FEATURE(kUseHighPriorityThreadGroup);
BASE_DECLARE_FEATURE(kUseUtilityThreadGroup);
BASE_DECLARE_FEATURE(kUserBlockingAboveNormalPriority);

}  // namespace base::features

#endif  // BASE_FEATURES_H_
