/*
 * Renders a policy's value for the two reports: PolicyValueToValue for the dictionary and
 * PolicyValueToText for the log, with an overload for each supported type. PolicyStatusToDict
 * calls the value form on every recorded entry.
 */
#include "brisel/updater/policy/policy_status.h"

#include "base/strings/string_number_conversions.h"

namespace updater {

base::Value PolicyValueToValue(bool value) {
  return base::Value(value);
}

base::Value PolicyValueToValue(int value) {
  return base::Value(value);
}

base::Value PolicyValueToValue(const std::string& value) {
  return base::Value(value);
}

base::Value PolicyValueToValue(base::TimeDelta value) {
  // Sent as text because a base::Value integer is a 32-bit int: 270 minutes is 16200000000
  // microseconds, far past its range.
  return base::Value(base::NumberToString(value.InMicroseconds()));
}

base::Value PolicyValueToValue(const UpdatesSuppressedTimes& value) {
  base::Value::Dict dict;
  dict.Set("StartHour", value.start_hour_);
  dict.Set("StartMinute", value.start_minute_);
  dict.Set("Duration", value.duration_minute_);
  return base::Value(std::move(dict));
}

std::string PolicyValueToText(bool value) {
  return value ? "true" : "false";
}

std::string PolicyValueToText(int value) {
  return base::NumberToString(value);
}

std::string PolicyValueToText(const std::string& value) {
  return value;
}

std::string PolicyValueToText(base::TimeDelta value) {
  return logging::ToLogText(value);
}

std::string PolicyValueToText(const UpdatesSuppressedTimes& value) {
  return value.ToString();
}

}  // namespace updater
