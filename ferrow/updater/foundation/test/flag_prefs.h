// A real preference service over "prefs.json" in a directory of the test's
// own, with the maker's preferences and the updater flag preferences
// registered, for the tests of the flag readers. The file is written on a
// pool sequence: the test runs a task executor and a thread pool.
#ifndef FERROW_UPDATER_FOUNDATION_TEST_FLAG_PREFS_H_
#define FERROW_UPDATER_FOUNDATION_TEST_FLAG_PREFS_H_

#include <memory>

#include "base/files/file_path.h"
#include "base/files/temp_dir_scope.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_thread_pool.h"
#include "base/values.h"
#include "components/prefs/pref_service.h"
#include "gtest/gtest.h"

namespace ferrow::test {

class FlagPrefs {
 public:
  explicit FlagPrefs(const base::FilePath& dir);
  FlagPrefs(const FlagPrefs&) = delete;
  FlagPrefs& operator=(const FlagPrefs&) = delete;
  // Writes what is pending and waits for it.
  ~FlagPrefs();

  prefs::PrefService* get() const { return pref_service_.get(); }

  // Writes what is pending, closes the service and opens the file anew.
  void Reopen();
  // The file's dictionary after a commit.
  base::Value::Dict OnDisk();

 private:
  void Open();
  void Commit();

  const base::FilePath file_;
  std::unique_ptr<prefs::PrefService> pref_service_;
};

// A test with its own flag preferences, a task executor and a thread pool.
class FlagPrefsTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  prefs::PrefService* prefs() { return prefs_->get(); }

  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool thread_pool_;
  base::TempDirScope temp_;
  std::unique_ptr<FlagPrefs> prefs_;
};

}  // namespace ferrow::test

#endif  // FERROW_UPDATER_FOUNDATION_TEST_FLAG_PREFS_H_
