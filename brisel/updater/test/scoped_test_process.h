// A program of the build that a test starts, and the process it becomes:
// ended at the scope's end should a failure leave it running (a server
// left behind would hold the scope's locks for the next test).
#ifndef BRISEL_UPDATER_TEST_SCOPED_TEST_PROCESS_H_
#define BRISEL_UPDATER_TEST_SCOPED_TEST_PROCESS_H_

#include <optional>

#include "base/files/file_path.h"
#include "base/process/process.h"
#include "base/time/time.h"

namespace updater::test {

// The Windows path of a program the build names as "Z:/dir/name.exe".
base::FilePath BuiltProgram(const char* path);

class ScopedTestProcess {
 public:
  explicit ScopedTestProcess(base::Process process);
  ScopedTestProcess(const ScopedTestProcess&) = delete;
  ScopedTestProcess& operator=(const ScopedTestProcess&) = delete;
  ~ScopedTestProcess();

  const base::Process& get() const { return process_; }

  // The exit code; none while the process still runs after `wait`.
  std::optional<int> WaitForExit(base::TimeDelta wait) const;

 private:
  base::Process process_;
};

}  // namespace updater::test

#endif  // BRISEL_UPDATER_TEST_SCOPED_TEST_PROCESS_H_
