// Updater preferences with everything the updater registers in them, over
// "prefs.json" in a directory of the test's own, so that tests of the
// maker's updater code build real configurators without touching the
// install directories other tests use. The test runs a task executor and a
// thread pool.
#ifndef FERROW_UPDATER_TEST_TEST_UPDATER_PREFS_H_
#define FERROW_UPDATER_TEST_TEST_UPDATER_PREFS_H_

#include <memory>

#include "base/files/file_path.h"
#include "base/memory/ref_counted.h"
#include "brisel/updater/configuration/updater_prefs.h"

namespace ferrow::test {

class TestUpdaterPrefs : public updater::UpdaterPrefs {
 public:
  explicit TestUpdaterPrefs(const base::FilePath& dir);
  prefs::PrefService* GetPrefService() const override;

 private:
  ~TestUpdaterPrefs() override;
  std::unique_ptr<prefs::PrefService> pref_service_;
};

}  // namespace ferrow::test

#endif  // FERROW_UPDATER_TEST_TEST_UPDATER_PREFS_H_
