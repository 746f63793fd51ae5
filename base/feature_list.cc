/*
 * Answers feature queries from the atomic flag word and built-in default of each Feature.
 * IsEnabled first marks the feature as queried, recording a sample the first time, then lets a
 * test state override the default. Parameter lookups go through IsEnabled to FindOverride and
 * GetParams; with no trial these yield an empty string, which the string parameter's Get turns
 * into its default.
 */
#include "base/feature_list.h"

#include <optional>

#include "base/features.h"
#include "base/metrics/field_trial_params.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/metrics_hashes.h"

namespace base {

namespace {

// Sets `flag` once; true for the one caller whose exchange set it.
bool SetFlagFirst(const Feature& feature, uint32_t flag) {
  uint32_t flags = feature.access_flags.load(std::memory_order_relaxed);
  // A failed exchange reloads flags, so the loop either retries or sees that another thread set
  // the flag and returns false. One caller wins, which keeps repeated queries from adding samples.
  while (!(flags & flag)) {
    if (feature.access_flags.compare_exchange_weak(flags, flags | flag,
                                                   std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

int32_t FeatureSample(const Feature& feature) {
  return static_cast<int32_t>(HashNameFirst4Bytes(feature.name));
}

}  // namespace

// static
bool FeatureList::IsEnabled(const Feature& feature) {
  if (SetFlagFirst(feature, Feature::kQueriedFlag))
    UmaHistogramSparse("Variations.FeatureAccess", FeatureSample(feature));
  // No feature list exists, so every query is an early one.
  if (SetFlagFirst(feature, Feature::kQueriedEarlyFlag)) {
    UmaHistogramSparse("Variations.FeatureAccessEarly", FeatureSample(feature));
  }
  // Read again after the marking above; acquire pairs with the acq_rel exchange in
  // SetStateForTesting.
  const uint32_t flags = feature.access_flags.load(std::memory_order_acquire);
  if (flags & Feature::kTestStateFlag)
    return flags & Feature::kTestEnabledFlag;
  return feature.default_state == FEATURE_ENABLED_BY_DEFAULT ||
         feature.default_state == FEATURE_QUALIFIED_ENABLED_BY_DEFAULT;
}

// static
std::optional<bool> FeatureList::SetStateForTesting(
    const Feature& feature,
    std::optional<bool> enabled) {
  // Both bits are replaced together and the rest kept, so the query flags survive. Forcing a
  // queried feature off takes it from bits 16 and 17 to bits 16, 17 and 18.
  constexpr uint32_t kStateBits =
      Feature::kTestStateFlag | Feature::kTestEnabledFlag;
  uint32_t state = 0;
  if (enabled) {
    state =
        Feature::kTestStateFlag | (*enabled ? Feature::kTestEnabledFlag : 0);
  }
  uint32_t flags = feature.access_flags.load(std::memory_order_relaxed);
  // After success flags still holds the value before the exchange, from which the former state is
  // returned.
  while (!feature.access_flags.compare_exchange_weak(
      flags, (flags & ~kStateBits) | state, std::memory_order_acq_rel)) {
  }
  if (!(flags & Feature::kTestStateFlag))
    return std::nullopt;
  return (flags & Feature::kTestEnabledFlag) != 0;
}

// static
FeatureList* FeatureList::GetInstance() {
  return nullptr;
}

// static
FieldTrial* FeatureList::FindOverride(const Feature& feature) {
  return nullptr;
}

// static
FieldTrialList* FieldTrialList::GetInstance() {
  static FieldTrialList* const instance = new FieldTrialList();
  return instance;
}

bool FieldTrialList::GetParams(const FieldTrial* trial,
                               std::map<std::string, std::string>* params) {
  // Both failure returns leave the caller's map as it was.
  if (!trial)
    return false;
  AutoLock hold(lock_);
  auto it = params_.find(trial);
  if (it == params_.end())
    return false;
  *params = it->second;
  return true;
}

bool IsBaseFeatureEnabled() {
  return FeatureList::IsEnabled(features::kFeatureParamWithCache);
}

std::string GetFeatureParamValue(const Feature& feature,
                                 std::string_view param_name) {
  // Asked before the trial lookup, so that reading a parameter counts as a query even when no
  // value exists.
  if (!FeatureList::IsEnabled(feature))
    return std::string();
  std::map<std::string, std::string> params;
  if (!FieldTrialList::GetInstance()->GetParams(
          FeatureList::FindOverride(feature), &params)) {
    return std::string();
  }
  auto it = params.find(std::string(param_name));
  return it == params.end() ? std::string() : it->second;
}

std::string FeatureParam<std::string>::Get() const {
  const std::string value = GetFeatureParamValue(*feature, name);
  // An empty value cannot be told from a missing one, so both give the default.
  return value.empty() ? std::string(default_value) : value;
}

TimeDelta FeatureParam<TimeDelta>::Get() const {
  return GetTimeDeltaFeatureParam(*this);
}

}  // namespace base
