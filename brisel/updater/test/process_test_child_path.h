// Where the process tests find their child program
// (test/process_test_child.cc), which the build places beside the test
// executable, and how they start it.
#ifndef BRISEL_UPDATER_TEST_PROCESS_TEST_CHILD_PATH_H_
#define BRISEL_UPDATER_TEST_PROCESS_TEST_CHILD_PATH_H_

#include <windows.h>

#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/process/process.h"

namespace updater::test {

base::FilePath ProcessTestChildPath();

// Starts `program` (a copy of the child) in its "ready" mode with `extra`
// arguments appended verbatim and returns once it runs; the command line
// is in `command`. The child also inherits `held`, and so holds them open
// while it runs.
base::Process StartReadyChild(const base::FilePath& program,
                              const std::wstring& extra = std::wstring(),
                              std::wstring* command = nullptr,
                              const std::vector<HANDLE>& held = {});

// A process id that names no running process: a child of this program
// that has ended, its handle still held so that the id is not reused.
class EndedChild {
 public:
  EndedChild();
  bool ok() const { return process_.IsValid(); }
  base::ProcessId pid() const { return process_.Pid(); }

 private:
  base::Process process_;
};

}  // namespace updater::test

#endif  // BRISEL_UPDATER_TEST_PROCESS_TEST_CHILD_PATH_H_
