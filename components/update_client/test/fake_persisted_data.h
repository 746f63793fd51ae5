// Persisted data for tests of the parts above it that only need the
// client-wide throttle time; any other use fails the test.
#ifndef COMPONENTS_UPDATE_CLIENT_TEST_FAKE_PERSISTED_DATA_H_
#define COMPONENTS_UPDATE_CLIENT_TEST_FAKE_PERSISTED_DATA_H_

#include <set>
#include <string>
#include <vector>

#include "base/time/time.h"
#include "components/update_client/persisted_data.h"

namespace update_client {

// Overrides the persisted data interface with just two working members, the throttle getter and
// setter, which share throttle_until_. The other overrides exist so that the class can be
// instantiated, and each reports a gtest failure when called. A test whose code starts to need one
// of them must give it a real body and a field here, or use another implementation.
class FakePersistedData : public UpdateClientPersistedData {
 public:
  FakePersistedData();
  ~FakePersistedData() override;

  void SetLastUpdateCheckError(const CategorizedError& error) override;
  int GetDateLastRollCall(const std::string& id) const override;
  int GetDateLastActive(const std::string& id) const override;
  std::string GetPingFreshness(const std::string& id) const override;
  void SetDateLastData(const std::vector<std::string>& ids,
                       int datenum,
                       base::OnceClosure done) override;
  void SetDateLastActive(const std::string& id, int dla) override;
  void SetDateLastRollCall(const std::string& id, int dlrc) override;
  int GetInstallDate(const std::string& id) const override;
  void SetInstallDate(const std::string& id, int install_date) override;
  std::string GetInstallId(const std::string& id) const override;
  void SetInstallId(const std::string& id,
                    const std::string& install_id) override;
  std::string GetCohort(const std::string& id) const override;
  std::string GetCohortHint(const std::string& id) const override;
  std::string GetCohortName(const std::string& id) const override;
  void SetCohort(const std::string& id, const std::string& cohort) override;
  void SetCohortHint(const std::string& id,
                     const std::string& cohort_hint) override;
  void SetCohortName(const std::string& id,
                     const std::string& cohort_name) override;
  // Since the failing body doesn't run `callback`, a test that waits for it would not be woken by
  // this class.
  void GetActiveBits(const std::vector<std::string>& ids,
                     ActiveBitsCallback callback) const override;
  int GetDaysSinceLastRollCall(const std::string& id) const override;
  int GetDaysSinceLastActive(const std::string& id) const override;
  base::Version GetProductVersion(const std::string& id) const override;
  void SetProductVersion(const std::string& id,
                         const base::Version& pv) override;
  base::Version GetMaxPreviousProductVersion(
      const std::string& id) const override;
  void SetMaxPreviousProductVersion(const std::string& id,
                                    const base::Version& max_version) override;
  std::string GetFingerprint(const std::string& id) const override;
  void SetFingerprint(const std::string& id,
                      const std::string& fingerprint) override;
  // Reading leaves the write count alone, so a test may check the time as often as it likes before
  // it checks throttle_writes().
  base::Time GetThrottleUpdatesUntil() const override;
  void SetThrottleUpdatesUntil(base::Time time) override;

  // Lets a test assert that the code wrote the throttle time exactly so many times, which the time
  // alone can't show: 0 means the setter was not called.
  int throttle_writes() const { return throttle_writes_; }

 private:
  // Set only through SetThrottleUpdatesUntil, in step with the counter below.
  base::Time throttle_until_;
  // Goes up by one per write and is not reset; a test with several phases should compare
  // differences.
  int throttle_writes_ = 0;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_TEST_FAKE_PERSISTED_DATA_H_
