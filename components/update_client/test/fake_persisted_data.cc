/*
 * Keeps the client-wide throttle time in a plain field and turns every other accessor into a test
 * failure. SetThrottleUpdatesUntil stores the time and bumps a counter, and
 * GetThrottleUpdatesUntil hands the stored time back. The remaining overrides share one pattern:
 * they record a non-fatal gtest failure that names the method, then return a fixed value where the
 * signature needs one. Code under test therefore runs on after such a call, and the test is still
 * reported as failed.
 */
#include "components/update_client/test/fake_persisted_data.h"

#include <utility>

#include "gtest/gtest.h"

namespace update_client {

FakePersistedData::FakePersistedData() = default;
FakePersistedData::~FakePersistedData() = default;

// Before the first write this gives a default-constructed base::Time, afterwards the last time
// stored. No clock is consulted, so a time already in the past comes back unchanged.
base::Time FakePersistedData::GetThrottleUpdatesUntil() const {
  return throttle_until_;
}

void FakePersistedData::SetThrottleUpdatesUntil(base::Time time) {
  throttle_until_ = time;
  // Counts calls, not changes: storing the same time twice leaves the count at 2, so a test can
  // tell a repeated write from none.
  ++throttle_writes_;
}

// The argument is dropped, as in the other failing setters, so a later read can't observe it.
void FakePersistedData::SetLastUpdateCheckError(const CategorizedError& error) {
  ADD_FAILURE() << "unexpected use of SetLastUpdateCheckError";
}

int FakePersistedData::GetDateLastRollCall(const std::string& id) const {
  ADD_FAILURE() << "unexpected use of GetDateLastRollCall";
  // ADD_FAILURE doesn't leave the function, so a value is still needed; the failing int getters
  // here all return -2.
  return -2;
}

int FakePersistedData::GetDateLastActive(const std::string& id) const {
  ADD_FAILURE() << "unexpected use of GetDateLastActive";
  return -2;
}

std::string FakePersistedData::GetPingFreshness(const std::string& id) const {
  ADD_FAILURE() << "unexpected use of GetPingFreshness";
  return std::string();
}

// `done` is neither kept nor run; it is destroyed with the parameter, so work chained behind it
// doesn't start.
void FakePersistedData::SetDateLastData(const std::vector<std::string>& ids,
                                        int datenum,
                                        base::OnceClosure done) {
  ADD_FAILURE() << "unexpected use of SetDateLastData";
}

void FakePersistedData::SetDateLastActive(const std::string& id, int dla) {
  ADD_FAILURE() << "unexpected use of SetDateLastActive";
}

void FakePersistedData::SetDateLastRollCall(const std::string& id, int dlrc) {
  ADD_FAILURE() << "unexpected use of SetDateLastRollCall";
}

int FakePersistedData::GetInstallDate(const std::string& id) const {
  ADD_FAILURE() << "unexpected use of GetInstallDate";
  return -2;
}

void FakePersistedData::SetInstallDate(const std::string& id,
                                       int install_date) {
  ADD_FAILURE() << "unexpected use of SetInstallDate";
}

std::string FakePersistedData::GetInstallId(const std::string& id) const {
  ADD_FAILURE() << "unexpected use of GetInstallId";
  return std::string();
}

void FakePersistedData::SetInstallId(const std::string& id,
                                     const std::string& install_id) {
  ADD_FAILURE() << "unexpected use of SetInstallId";
}

std::string FakePersistedData::GetCohort(const std::string& id) const {
  ADD_FAILURE() << "unexpected use of GetCohort";
  return std::string();
}

std::string FakePersistedData::GetCohortHint(const std::string& id) const {
  ADD_FAILURE() << "unexpected use of GetCohortHint";
  return std::string();
}

std::string FakePersistedData::GetCohortName(const std::string& id) const {
  ADD_FAILURE() << "unexpected use of GetCohortName";
  return std::string();
}

void FakePersistedData::SetCohort(const std::string& id,
                                  const std::string& cohort) {
  ADD_FAILURE() << "unexpected use of SetCohort";
}

void FakePersistedData::SetCohortHint(const std::string& id,
                                      const std::string& cohort_hint) {
  ADD_FAILURE() << "unexpected use of SetCohortHint";
}

void FakePersistedData::SetCohortName(const std::string& id,
                                      const std::string& cohort_name) {
  ADD_FAILURE() << "unexpected use of SetCohortName";
}

// Drops `callback` without running it: the caller gets no answer, not even an empty one, and the
// recorded failure is the only trace of the call.
void FakePersistedData::GetActiveBits(const std::vector<std::string>& ids,
                                      ActiveBitsCallback callback) const {
  ADD_FAILURE() << "unexpected use of GetActiveBits";
}

int FakePersistedData::GetDaysSinceLastRollCall(const std::string& id) const {
  ADD_FAILURE() << "unexpected use of GetDaysSinceLastRollCall";
  return -2;
}

int FakePersistedData::GetDaysSinceLastActive(const std::string& id) const {
  ADD_FAILURE() << "unexpected use of GetDaysSinceLastActive";
  return -2;
}

// The result is default-constructed and holds no version number.
base::Version FakePersistedData::GetProductVersion(
    const std::string& id) const {
  ADD_FAILURE() << "unexpected use of GetProductVersion";
  return base::Version();
}

void FakePersistedData::SetProductVersion(const std::string& id,
                                          const base::Version& pv) {
  ADD_FAILURE() << "unexpected use of SetProductVersion";
}

base::Version FakePersistedData::GetMaxPreviousProductVersion(
    const std::string& id) const {
  ADD_FAILURE() << "unexpected use of GetMaxPreviousProductVersion";
  return base::Version();
}

void FakePersistedData::SetMaxPreviousProductVersion(
    const std::string& id,
    const base::Version& max_version) {
  ADD_FAILURE() << "unexpected use of SetMaxPreviousProductVersion";
}

std::string FakePersistedData::GetFingerprint(const std::string& id) const {
  ADD_FAILURE() << "unexpected use of GetFingerprint";
  return std::string();
}

void FakePersistedData::SetFingerprint(const std::string& id,
                                       const std::string& fingerprint) {
  ADD_FAILURE() << "unexpected use of SetFingerprint";
}

}  // namespace update_client
