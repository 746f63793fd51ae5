// Named features guard alternative behaviours. No feature list or field
// trial is ever installed in this program, so every feature reads as its
// default state and every parameter as its default value; the first
// queries of each feature are counted in histograms.
#ifndef BASE_FEATURE_LIST_H_
#define BASE_FEATURE_LIST_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace base {

enum FeatureState : int32_t {
  FEATURE_DISABLED_BY_DEFAULT = 0,
  FEATURE_ENABLED_BY_DEFAULT = 1,
  // Defaults qualified by a list of texts; without a feature list they
  // read as enabled and disabled.
  FEATURE_QUALIFIED_ENABLED_BY_DEFAULT = 2,
  FEATURE_QUALIFIED_DISABLED_BY_DEFAULT = 3,
};

// One per feature, static, shared by all its readers.
struct Feature {
  // The feature has been queried.
  static constexpr uint32_t kQueriedFlag = 1u << 16;
  // The feature has been queried while no feature list existed.
  static constexpr uint32_t kQueriedEarlyFlag = 1u << 17;
  // Tests only: the state below replaces the default.
  static constexpr uint32_t kTestStateFlag = 1u << 18;
  static constexpr uint32_t kTestEnabledFlag = 1u << 19;

  constexpr Feature(const char* name,
                    FeatureState default_state,
                    const char* const* qualifiers = nullptr)
      : name(name), default_state(default_state), qualifiers(qualifiers) {}
  Feature(const Feature&) = delete;
  Feature& operator=(const Feature&) = delete;

  const char* const name;
  const FeatureState default_state;
  const char* const* const qualifiers;
  mutable std::atomic<uint32_t> access_flags{0};
};

#define BASE_DECLARE_FEATURE(kFeature) extern const ::base::Feature kFeature
#define BASE_FEATURE(kFeature, name, default_state) \
  constinit const ::base::Feature kFeature(name, default_state)

class FieldTrial;

class FeatureList {
 public:
  FeatureList() = delete;

  static bool IsEnabled(const Feature& feature);
  // The process-wide feature list: never installed here, so null.
  static FeatureList* GetInstance();
  // The field trial overriding `feature`: none here.
  static FieldTrial* FindOverride(const Feature& feature);

  // Tests only: makes IsEnabled report `enabled` for `feature`, or its
  // default again for nullopt; returns the state it replaced. The program
  // itself never calls this, so its features keep their defaults.
  static std::optional<bool> SetStateForTesting(const Feature& feature,
                                                std::optional<bool> enabled);
};

// The process-wide registry of field-trial parameters, created on first use
// and never destroyed. Nothing fills it here.
class FieldTrialList {
 public:
  static FieldTrialList* GetInstance();

  FieldTrialList(const FieldTrialList&) = delete;
  FieldTrialList& operator=(const FieldTrialList&) = delete;

  // The parameters of `trial`; false when it has none.
  bool GetParams(const FieldTrial* trial,
                 std::map<std::string, std::string>* params);

 private:
  FieldTrialList() = default;
  ~FieldTrialList() = delete;

  Lock lock_;
  std::map<const FieldTrial*, std::map<std::string, std::string>> params_;
};

// Whether getters may keep the first value they read.
bool IsBaseFeatureEnabled();

// The field-trial value of a feature's parameter; empty when the feature
// is disabled or no value exists. Counts as a query of the feature.
std::string GetFeatureParamValue(const Feature& feature,
                                 std::string_view param_name);

// A typed parameter of a feature, with its default.
template <typename T>
struct FeatureParam;

template <>
struct FeatureParam<std::string> {
  constexpr FeatureParam(const Feature* feature,
                         const char* name,
                         const char* default_value)
      : feature(feature), name(name), default_value(default_value) {}
  std::string Get() const;

  const Feature* const feature;
  const char* const name;
  const char* const default_value;
};

template <>
struct FeatureParam<TimeDelta> {
  constexpr FeatureParam(const Feature* feature,
                         const char* name,
                         TimeDelta default_value)
      : feature(feature), name(name), default_value(default_value) {}
  // A value that does not parse as an interval gives the default.
  TimeDelta Get() const;

  const Feature* const feature;
  const char* const name;
  const TimeDelta default_value;
};

}  // namespace base

#endif  // BASE_FEATURE_LIST_H_
