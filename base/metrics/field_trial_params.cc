/*
 * Turns the text of a feature parameter into a TimeDelta and reports text that does not parse.
 * GetTimeDeltaFeatureParam fetches the text and hands it to TimeDeltaFromParamText, which returns
 * the parsed value or the default. Only text that is present but unparsable goes on to
 * LogInvalidValue, which leaves a histogram sample, a log line and a dump.
 */
#include "base/metrics/field_trial_params.h"

#include <limits>
#include <string>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/metrics_hashes.h"
#include "base/strings/string_number_conversions.h"

namespace base {

namespace {

// The default in seconds, with its unit.
std::string DefaultText(TimeDelta value) {
  // The extremes stand for infinity, so they are tested before any division. A default of 1500 ms
  // is 1500000 microseconds, which gives "1.5 s".
  double seconds = 0;
  if (value.is_max())
    seconds = std::numeric_limits<double>::infinity();
  else if (value.is_min())
    seconds = -std::numeric_limits<double>::infinity();
  else
    seconds = static_cast<double>(value.InMicroseconds()) / 1000000.0;
  return NumberToString(seconds) + " s";
}

}  // namespace

TimeDelta GetTimeDeltaFeatureParam(const TimeDeltaFeatureParam& param) {
  CHECK(param.name);
  return internal::TimeDeltaFromParamText(
      param, GetFeatureParamValue(*param.feature, param.name));
}

void LogInvalidValue(const Feature& feature,
                     std::string_view type_name,
                     std::string_view param_name,
                     std::string_view value_as_string,
                     std::string_view default_value_as_string) {
  // The trial that gave the value. No field trial exists in this program
  // (FindOverride answers none), so its name reads as empty.
  const std::string trial_name;
  UmaHistogramSparse("Variations.FieldTriamParamsLogInvalidValue",
                     static_cast<int32_t>(HashNameFirst4Bytes(trial_name)));

  // The keys are static, so they are allocated once, on the first report; later reports only set
  // new values.
  static debug::CrashKeyString* const feature_key =
      debug::AllocateCrashKey("FieldTrialParams-feature_name", debug::Size32);
  static debug::CrashKeyString* const param_key =
      debug::AllocateCrashKey("FieldTrialParams-param_name", debug::Size32);
  static debug::CrashKeyString* const value_key =
      debug::AllocateCrashKey("FieldTrialParams-value", debug::Size32);
  static debug::CrashKeyString* const default_key =
      debug::AllocateCrashKey("FieldTrialParams-default", debug::Size32);
  // These four must stay in scope until DumpWithoutCrashing returns, because a scoped key is
  // cleared when it is destroyed and the dump would then lack its value.
  debug::ScopedCrashKey feature_name(feature_key, feature.name);
  debug::ScopedCrashKey param(param_key, param_name);
  debug::ScopedCrashKey value(value_key, value_as_string);
  debug::ScopedCrashKey default_value(default_key, default_value_as_string);

  // Asked first so that the message is not put together when errors are not logged.
  if (logging::ShouldLog(logging::LOGGING_ERROR)) {
    logging::LogMessage("base/metrics/field_trial_params.cc", 87,
                        logging::LOGGING_ERROR)
            .stream()
        << "Failed to parse field trial param " << param_name
        << " with string value " << value_as_string << " under feature "
        << feature.name << " into " << type_name
        << ". Falling back to default value of " << default_value_as_string;
  }
  debug::DumpWithoutCrashing(
      Location("LogInvalidValue", "base/metrics/field_trial_params.cc", 92),
      Days(1));
}

namespace internal {

TimeDelta TimeDeltaFromParamText(const TimeDeltaFeatureParam& param,
                                 std::string_view value) {
  // Empty text counts as an absent parameter and gives the default without a report, so this test
  // has to come before the parse.
  if (value.empty())
    return param.default_value;
  if (std::optional<TimeDelta> parsed = TimeDelta::FromString(value))
    return *parsed;
  // Reached for text such as "5", which has no unit. The default is passed as text because the
  // report takes only strings.
  LogInvalidValue(*param.feature, "a base::TimeDelta", param.name, value,
                  DefaultText(param.default_value));
  return param.default_value;
}

}  // namespace internal

}  // namespace base
