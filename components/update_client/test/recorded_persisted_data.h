// Persisted data for the request builders' and the ping manager's tests: the
// per-application values a request reads, set directly by the test. Any
// other use fails the test, as in FakePersistedData.
#ifndef COMPONENTS_UPDATE_CLIENT_TEST_RECORDED_PERSISTED_DATA_H_
#define COMPONENTS_UPDATE_CLIENT_TEST_RECORDED_PERSISTED_DATA_H_

#include <string>

#include "components/update_client/test/fake_persisted_data.h"

namespace update_client {

class RecordedPersistedData : public FakePersistedData {
 public:
  // What every application reads as; -2 is unknown.
  struct Values {
    int date_last_roll_call = -2;
    int date_last_active = -2;
    int install_date = -2;
    std::string ping_freshness;
    std::string install_id;
    std::string cohort;
    std::string cohort_hint;
    std::string cohort_name;
  };

  RecordedPersistedData();
  ~RecordedPersistedData() override;

  Values values;

  int GetDateLastRollCall(const std::string& id) const override;
  int GetDateLastActive(const std::string& id) const override;
  std::string GetPingFreshness(const std::string& id) const override;
  int GetInstallDate(const std::string& id) const override;
  std::string GetInstallId(const std::string& id) const override;
  std::string GetCohort(const std::string& id) const override;
  std::string GetCohortHint(const std::string& id) const override;
  std::string GetCohortName(const std::string& id) const override;
  // Always -2, as the product's data answers.
  int GetDaysSinceLastRollCall(const std::string& id) const override;
  int GetDaysSinceLastActive(const std::string& id) const override;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_TEST_RECORDED_PERSISTED_DATA_H_
