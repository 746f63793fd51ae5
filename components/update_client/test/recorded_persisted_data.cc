/*
 * Answers reads of persisted data from one set of values that the test fills in, whatever
 * application id is asked for. A change to the values shows at the next read, and two applications
 * in one request cannot be given different answers.
 */
#include "components/update_client/test/recorded_persisted_data.h"

namespace update_client {

RecordedPersistedData::RecordedPersistedData() = default;
RecordedPersistedData::~RecordedPersistedData() = default;

int RecordedPersistedData::GetDateLastRollCall(const std::string&) const {
  return values.date_last_roll_call;
}

int RecordedPersistedData::GetDateLastActive(const std::string&) const {
  return values.date_last_active;
}

std::string RecordedPersistedData::GetPingFreshness(const std::string&) const {
  return values.ping_freshness;
}

int RecordedPersistedData::GetInstallDate(const std::string&) const {
  return values.install_date;
}

std::string RecordedPersistedData::GetInstallId(const std::string&) const {
  return values.install_id;
}

std::string RecordedPersistedData::GetCohort(const std::string&) const {
  return values.cohort;
}

std::string RecordedPersistedData::GetCohortHint(const std::string&) const {
  return values.cohort_hint;
}

std::string RecordedPersistedData::GetCohortName(const std::string&) const {
  return values.cohort_name;
}

// Not derived from the values: with date_last_roll_call set to 100 this still answers -2, and a
// test cannot change it.
int RecordedPersistedData::GetDaysSinceLastRollCall(const std::string&) const {
  return -2;
}

int RecordedPersistedData::GetDaysSinceLastActive(const std::string&) const {
  return -2;
}

}  // namespace update_client
