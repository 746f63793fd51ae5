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

// URL normalisation: a space in a host fails it instead of being escaped.
BASE_DECLARE_FEATURE(kDisallowSpaceCharacterInURLHostParsing);
// URL normalisation: a host-less non-special path starting "//" gets "/."
// in front, so it cannot be read as an authority.
BASE_DECLARE_FEATURE(kNonSpecialLeadingSlashHandling);
// URL normalisation: an escaped dot written as text stays escaped.
BASE_DECLARE_FEATURE(kPreservePercentEncodedDotInPath);
// URL normalisation: internationalised host names obey the ContextJ rules.
BASE_DECLARE_FEATURE(kUseIDNAContextJRules);
// URL: the http-or-https test of a URL may keep its first answer.
BASE_DECLARE_FEATURE(kCacheHttpOrHttpsSchemeTest);

// Read by the IPC layer, update-request signing and the TCP socket metrics
// when they are built.
BASE_DECLARE_FEATURE(kFixDataPipeTrapBug);
BASE_DECLARE_FEATURE(kMojoBindingsInlineSLS);
BASE_DECLARE_FEATURE(kMojoFixGeometricBufferGrowth);
BASE_DECLARE_FEATURE(kMojoHandleTypeProtections);
BASE_DECLARE_FEATURE(kPqcCupSigning);
BASE_DECLARE_FEATURE(kTcpPortReuseMetricsWin);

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
