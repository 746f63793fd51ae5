// The update client's persisted data over a real "prefs.json" in a
// directory of the test's own, written on a pool sequence (the test runs a
// thread pool), and what the file holds on disk.
#ifndef COMPONENTS_UPDATE_CLIENT_TEST_PREF_BACKED_PERSISTED_DATA_H_
#define COMPONENTS_UPDATE_CLIENT_TEST_PREF_BACKED_PERSISTED_DATA_H_

#include <memory>

#include "base/files/file_path.h"
#include "base/values.h"
#include "components/prefs/pref_service.h"
#include "components/update_client/persisted_data.h"

namespace update_client {

class ActivityDataService;

class PrefBackedPersistedData {
 public:
  // `activity` may be null; it outlives this object.
  PrefBackedPersistedData(const base::FilePath& dir,
                          ActivityDataService* activity);
  PrefBackedPersistedData(const PrefBackedPersistedData&) = delete;
  PrefBackedPersistedData& operator=(const PrefBackedPersistedData&) = delete;
  // Writes what is pending and waits for it.
  ~PrefBackedPersistedData();

  prefs::PrefService* pref_service() const { return pref_service_.get(); }
  UpdateClientPersistedData* persisted_data() const {
    return persisted_data_.get();
  }

  // Writes what is pending and waits until it is on disk; runs the current
  // thread's loop.
  void Commit();
  // The preference dictionary as the file holds it after a commit; empty
  // when the file is missing or not a JSON dictionary (a test failure).
  base::Value::Dict OnDisk();

 private:
  const base::FilePath file_;
  std::unique_ptr<prefs::PrefService> pref_service_;
  std::unique_ptr<UpdateClientPersistedData> persisted_data_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_TEST_PREF_BACKED_PERSISTED_DATA_H_
