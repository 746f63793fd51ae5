/*
 * Checks default states, test overrides, query counting and parameter defaults through the public
 * interface of the feature code. Flags live in static Feature objects and outlast a test, so the
 * tests that examine them use features defined here, and some clear access_flags first. Counting
 * is observed through a histogram capture, with samples found by the hash of the feature's name.
 */
#include "base/feature_list.h"

#include <string>
#include <thread>
#include <vector>

#include "base/features.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/metrics_hashes.h"
#include "base/test/scoped_histogram_capture.h"
#include "base/test/scoped_feature_state.h"
#include "gtest/gtest.h"

namespace base {
namespace {

struct DefaultCase {
  const Feature* feature;
  bool enabled;
};

TEST(FeatureListTest, EveryFeatureReadsItsDefault) {
  // The table holds pointers, as a Feature cannot be copied. A change to a listed default must be
  // matched here.
  const DefaultCase cases[] = {
      {&features::kAddTaskLeeway, true},
      {&features::kCacheHttpOrHttpsSchemeTest, false},
      {&features::kDisallowSpaceCharacterInURLHostParsing, false},
      {&features::kFixDataPipeTrapBug, true},
      {&features::kMojoBindingsInlineSLS, true},
      {&features::kMojoFixGeometricBufferGrowth, false},
      {&features::kMojoHandleTypeProtections, true},
      {&features::kNonSpecialLeadingSlashHandling, true},
      {&features::kPqcCupSigning, false},
      {&features::kPreservePercentEncodedDotInPath, true},
      {&features::kTcpPortReuseMetricsWin, true},
      {&features::kUseIDNAContextJRules, true},
      {&features::kFeatureParamWithCache, true},
      {&features::kInheritTaskImportanceByDefault, false},
      {&features::kMallocDumpProviderPopulateDiscardableBytes, true},
      {&features::kPreventReparsePointTraversal, true},
      {&features::kRecordLockAcquisitionTime, true},
      {&features::kRetryCreateFileMappingOnCommitLimit, false},
      {&features::kSimdutfBase64Encode, false},
      {&features::kThreadPoolForegroundBlockingTimeouts, false},
      {&features::kUseEcoQoSForBackgroundProcess, true},
      {&features::kUseHighPriorityThreadGroup, false},
      {&features::kUseUtilityThreadGroup, false},
      {&features::kUserBlockingAboveNormalPriority, false},
  };
  for (const DefaultCase& c : cases) {
    // Names the feature in a failure, since all rows share one expectation.
    SCOPED_TRACE(c.feature->name);
    EXPECT_EQ(FeatureList::IsEnabled(*c.feature), c.enabled);
  }
  EXPECT_TRUE(IsBaseFeatureEnabled());
  EXPECT_EQ(FeatureList::GetInstance(), nullptr);
}

BASE_FEATURE(kTestStateSet, "TestStateSet", FEATURE_ENABLED_BY_DEFAULT);

TEST(FeatureListTest, TestStateReplacesTheDefaultAndNestedScopesRestoreIt) {
  EXPECT_TRUE(FeatureList::IsEnabled(kTestStateSet));
  {
    test::ScopedFeatureState off(kTestStateSet, false);
    EXPECT_FALSE(FeatureList::IsEnabled(kTestStateSet));
    {
      test::ScopedFeatureState on(kTestStateSet, true);
      EXPECT_TRUE(FeatureList::IsEnabled(kTestStateSet));
    }
    // The inner scope must put back the outer one's disabled state, not the default, which would
    // read as enabled.
    EXPECT_FALSE(FeatureList::IsEnabled(kTestStateSet));
  }
  EXPECT_TRUE(FeatureList::IsEnabled(kTestStateSet));
  // The query flags survive the state changes.
  EXPECT_TRUE(kTestStateSet.access_flags.load() & Feature::kQueriedFlag);
  // No test state remains once both scopes have ended, so clearing it again reports nullopt.
  EXPECT_EQ(FeatureList::SetStateForTesting(kTestStateSet, std::nullopt),
            std::nullopt);
}

BASE_FEATURE(kQualifiedEnabled,
             "TestQualifiedEnabled",
             FEATURE_QUALIFIED_ENABLED_BY_DEFAULT);
BASE_FEATURE(kQualifiedDisabled,
             "TestQualifiedDisabled",
             FEATURE_QUALIFIED_DISABLED_BY_DEFAULT);

TEST(FeatureListTest, QualifiedDefaultsReadAsEnabledAndDisabled) {
  // BASE_FEATURE leaves the qualifier list null; the state alone decides the answer.
  EXPECT_TRUE(FeatureList::IsEnabled(kQualifiedEnabled));
  EXPECT_FALSE(FeatureList::IsEnabled(kQualifiedDisabled));
}

// Finds the bucket by the same signed 32-bit hash that IsEnabled records, so the two conversions
// must stay alike.
int32_t CountOf(const test::ScopedHistogramCapture& histograms,
                const char* histogram,
                const char* feature_name) {
  return histograms.GetBucketCount(
      histogram, static_cast<int32_t>(HashNameFirst4Bytes(feature_name)));
}

BASE_FEATURE(kQueriedFromManyThreads,
             "TestQueriedFromManyThreads",
             FEATURE_DISABLED_BY_DEFAULT);

TEST(FeatureListTest, ManyQueriesFromManyThreadsRecordOneSampleEach) {
  const char* name = kQueriedFromManyThreads.name;
  // As if never queried, so that a repeated run counts afresh.
  kQueriedFromManyThreads.access_flags.store(0);
  test::ScopedHistogramCapture histograms;
  std::vector<std::thread> threads;
  // Six threads make 1200 queries between them, competing for both flags. The exchange in
  // SetFlagFirst lets one caller win each flag, so each histogram gets one sample.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i)
        EXPECT_FALSE(FeatureList::IsEnabled(kQueriedFromManyThreads));
    });
  }
  // Joined before counting, so no query is still running when the buckets are read.
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(CountOf(histograms, "Variations.FeatureAccess", name), 1);
  EXPECT_EQ(CountOf(histograms, "Variations.FeatureAccessEarly", name), 1);
  // Equality, rather than a bit test, also shows that no test state is set on the feature.
  EXPECT_EQ(kQueriedFromManyThreads.access_flags.load(),
            Feature::kQueriedFlag | Feature::kQueriedEarlyFlag);
}

TEST(FeatureListTest, ParametersReadTheirDefaults) {
  // With no trial value the getter falls back to the default given at the parameter's definition.
  EXPECT_EQ(features::kMaxPreciseDelay.Get(), Milliseconds(36));
  // Its feature is disabled; the default comes back all the same.
  EXPECT_EQ(features::kMayBlockThreshold.Get(), Seconds(1));
  EXPECT_EQ(features::kBlockedWorkersPoll.Get(), Milliseconds(1200));
  EXPECT_EQ(features::kRecordLockAcquisitionTimeAllowedThreads.Get(),
            "NkBrowserMain,NkRendererMain");
}

BASE_FEATURE(kParamOwner, "TestParamOwner", FEATURE_ENABLED_BY_DEFAULT);

TEST(FeatureListTest, ReadingAParameterCountsAsAQueryOfItsFeature) {
  // Cleared so that the flag seen below comes from the reads in this test.
  kParamOwner.access_flags.store(0);
  const FeatureParam<std::string> param{&kParamOwner, "mode", "plain"};
  EXPECT_EQ(param.Get(), "plain");
  // The feature is enabled, so the empty text comes from the missing trial; Get turned that same
  // empty text into "plain" above.
  EXPECT_EQ(GetFeatureParamValue(kParamOwner, "mode"), "");
  EXPECT_NE(kParamOwner.access_flags.load() & Feature::kQueriedFlag, 0u);
}

TEST(FeatureListTest, FieldTrialRegistryIsOneEmptyInstance) {
  FieldTrialList* registry = FieldTrialList::GetInstance();
  EXPECT_EQ(registry, FieldTrialList::GetInstance());
  // Filled beforehand to show that a failed lookup leaves the caller's map alone.
  std::map<std::string, std::string> params = {{"left", "alone"}};
  EXPECT_FALSE(
      registry->GetParams(FeatureList::FindOverride(kParamOwner), &params));
  EXPECT_EQ(params.size(), 1u);
}

}  // namespace
}  // namespace base
