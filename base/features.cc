/*
 * Defines the switches that the foundation, the URL code, the scheduler and other layers consult,
 * each with a name and the state it has when nothing overrides it. Tunable values sit beside their
 * switch as parameters that hold its address, so a read goes from the parameter to its switch and
 * falls back to the default written here. Nothing in these definitions acts on a switch; the code
 * that reads it does. The quoted names are the keys by which overrides find a switch or parameter,
 * so renaming one detaches existing overrides.
 */
#include "base/features.h"

namespace base::features {

BASE_FEATURE(kAddTaskLeeway, "AddTaskLeeway", FEATURE_ENABLED_BY_DEFAULT);
// A const object at namespace scope has internal linkage unless an earlier declaration says
// extern. The header's declaration supplies that, so its include must stay for other files to link
// to this parameter and the ones below.
const FeatureParam<TimeDelta> kMaxPreciseDelay{
    &kAddTaskLeeway, "max_precise_delay", Milliseconds(36)};

BASE_FEATURE(kDisallowSpaceCharacterInURLHostParsing,
             "DisallowSpaceCharacterInURLHostParsing",
             FEATURE_DISABLED_BY_DEFAULT);
BASE_FEATURE(kNonSpecialLeadingSlashHandling,
             "NonSpecialLeadingSlashHandling",
             FEATURE_ENABLED_BY_DEFAULT);
BASE_FEATURE(kPreservePercentEncodedDotInPath,
             "PreservePercentEncodedDotInPath",
             FEATURE_ENABLED_BY_DEFAULT);
BASE_FEATURE(kUseIDNAContextJRules,
             "UseIDNAContextJRules",
             FEATURE_ENABLED_BY_DEFAULT);
BASE_FEATURE(kCacheHttpOrHttpsSchemeTest,
             "CacheHttpOrHttpsSchemeTest",
             FEATURE_DISABLED_BY_DEFAULT);

BASE_FEATURE(kFixDataPipeTrapBug,
             "FixDataPipeTrapBug",
             FEATURE_ENABLED_BY_DEFAULT);
BASE_FEATURE(kMojoBindingsInlineSLS,
             "MojoBindingsInlineSLS",
             FEATURE_ENABLED_BY_DEFAULT);
BASE_FEATURE(kMojoFixGeometricBufferGrowth,
             "MojoFixGeometricBufferGrowth",
             FEATURE_DISABLED_BY_DEFAULT);
BASE_FEATURE(kMojoHandleTypeProtections,
             "MojoHandleTypeProtections",
             FEATURE_ENABLED_BY_DEFAULT);
BASE_FEATURE(kPqcCupSigning, "PqcCupSigning", FEATURE_DISABLED_BY_DEFAULT);
BASE_FEATURE(kTcpPortReuseMetricsWin,
             "TcpPortReuseMetricsWin",
             FEATURE_ENABLED_BY_DEFAULT);

BASE_FEATURE(kFeatureParamWithCache,
             "FeatureParamWithCache",
             FEATURE_ENABLED_BY_DEFAULT);
BASE_FEATURE(kInheritTaskImportanceByDefault,
             "InheritTaskImportanceByDefault",
             FEATURE_DISABLED_BY_DEFAULT);
BASE_FEATURE(kMallocDumpProviderPopulateDiscardableBytes,
             "MallocDumpProviderPopulateDiscardableBytes",
             FEATURE_ENABLED_BY_DEFAULT);
BASE_FEATURE(kPreventReparsePointTraversal,
             "PreventReparsePointTraversal",
             FEATURE_ENABLED_BY_DEFAULT);

// The parameter that follows keeps its two thread names in one string, separated by a comma
// without a space.
BASE_FEATURE(kRecordLockAcquisitionTime,
             "RecordLockAcquisitionTime",
             FEATURE_ENABLED_BY_DEFAULT);
// Main threads of another product's processes: no thread here bears
// either name.
const FeatureParam<std::string> kRecordLockAcquisitionTimeAllowedThreads{
    &kRecordLockAcquisitionTime, "RecordLockAcquisitionTimeAllowedThreads",
    "NkBrowserMain,NkRendererMain"};

BASE_FEATURE(kRetryCreateFileMappingOnCommitLimit,
             "RetryCreateFileMappingOnCommitLimit",
             FEATURE_DISABLED_BY_DEFAULT);
BASE_FEATURE(kSimdutfBase64Encode,
             "SimdutfBase64Encode",
             FEATURE_DISABLED_BY_DEFAULT);

BASE_FEATURE(kThreadPoolForegroundBlockingTimeouts,
             "ThreadPoolForegroundBlockingTimeouts",
             FEATURE_DISABLED_BY_DEFAULT);
const FeatureParam<TimeDelta> kMayBlockThreshold{
    &kThreadPoolForegroundBlockingTimeouts, "MayBlockThreshold", Seconds(1)};
// With the defaults this is 1200 ms against the 1000 ms of kMayBlockThreshold. The two are
// overridden separately, so changing one does not move the other.
const FeatureParam<TimeDelta> kBlockedWorkersPoll{
    &kThreadPoolForegroundBlockingTimeouts, "BlockedWorkersPoll",
    Milliseconds(1200)};

BASE_FEATURE(kUseEcoQoSForBackgroundProcess,
             "UseEcoQoSForBackgroundProcess",
             FEATURE_ENABLED_BY_DEFAULT);
BASE_FEATURE(kUseHighPriorityThreadGroup,
             "UseHighPriorityThreadGroup",
             FEATURE_DISABLED_BY_DEFAULT);
BASE_FEATURE(kUseUtilityThreadGroup,
             "UseUtilityThreadGroup",
             FEATURE_DISABLED_BY_DEFAULT);
BASE_FEATURE(kUserBlockingAboveNormalPriority,
             "UserBlockingAboveNormalPriority",
             FEATURE_DISABLED_BY_DEFAULT);

}  // namespace base::features
