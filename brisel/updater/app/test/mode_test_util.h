// Helpers of the mode tests: switches added to the process's command line
// for one test, the stand-in child program and what it recorded, and the
// setup lock held by another process.
#ifndef BRISEL_UPDATER_APP_TEST_MODE_TEST_UTIL_H_
#define BRISEL_UPDATER_APP_TEST_MODE_TEST_UTIL_H_

#include <windows.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_path.h"
#include "base/memory/ref_counted.h"
#include "base/process/process.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_thread_pool.h"
#include "brisel/updater/app/app.h"
#include "brisel/updater/updater_scope.h"
#include "gtest/gtest.h"

namespace updater::test {

// Switches (name, value) on the process's command line while it lives.
class ScopedSwitches {
 public:
  ScopedSwitches(
      std::initializer_list<std::pair<std::string, std::string>> switches);
  ScopedSwitches(const ScopedSwitches&) = delete;
  ScopedSwitches& operator=(const ScopedSwitches&) = delete;
  ~ScopedSwitches();

 private:
  std::vector<std::pair<std::string, std::string>> switches_;
};

// Copies the stand-in child (test/mode_test_child.cc) to `path`; with
// `exit_code` it exits with that.
void PlaceChild(const base::FilePath& path, int exit_code = 0);

// What the children started while it lives recorded: one line each, the
// process id, a blank and the command line.
class ChildRecord {
 public:
  ChildRecord();
  ChildRecord(const ChildRecord&) = delete;
  ChildRecord& operator=(const ChildRecord&) = delete;
  ~ChildRecord();

  std::vector<std::string> Lines() const;

 private:
  base::FilePath path_;
};

// Holds this version's setup lock of `scope` from another process until
// destroyed.
class SetupLockHolder {
 public:
  explicit SetupLockHolder(UpdaterScope scope);
  SetupLockHolder(const SetupLockHolder&) = delete;
  SetupLockHolder& operator=(const SetupLockHolder&) = delete;
  ~SetupLockHolder();

  bool held() const { return held_; }

 private:
  HANDLE ready_ = nullptr;
  HANDLE release_ = nullptr;
  base::Process process_;
  bool held_ = false;
};

// A main sequence and a thread pool, as the program runs its modes on.
class ModeTest : public testing::Test {
 protected:
  ModeTest();
  ~ModeTest() override;

  base::test::ScopedThreadPool pool_;
  base::SingleThreadTaskExecutor main_;
};

}  // namespace updater::test

#endif  // BRISEL_UPDATER_APP_TEST_MODE_TEST_UTIL_H_
