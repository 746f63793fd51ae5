// Typed parameters of features read from field trials, with the report of a
// value that does not parse.
#ifndef BASE_METRICS_FIELD_TRIAL_PARAMS_H_
#define BASE_METRICS_FIELD_TRIAL_PARAMS_H_

#include <string_view>

#include "base/feature_list.h"
#include "base/time/time.h"

namespace base {

// A feature, a parameter name (not null) and a default time span.
using TimeDeltaFeatureParam = FeatureParam<TimeDelta>;

// The parameter's value, or its default when the feature is disabled, the
// parameter is absent or its text does not parse (which is reported).
TimeDelta GetTimeDeltaFeatureParam(const TimeDeltaFeatureParam& param);

// Reports a parameter text that did not parse as `type_name`: a histogram
// sample, an ERROR line, and a dump (at most one a day) with the feature,
// parameter, value and default in crash keys.
void LogInvalidValue(const Feature& feature,
                     std::string_view type_name,
                     std::string_view param_name,
                     std::string_view value_as_string,
                     std::string_view default_value_as_string);

namespace internal {

// The parse and report of GetTimeDeltaFeatureParam for a value text.
TimeDelta TimeDeltaFromParamText(const TimeDeltaFeatureParam& param,
                                 std::string_view value);

}  // namespace internal

}  // namespace base

#endif  // BASE_METRICS_FIELD_TRIAL_PARAMS_H_
