// Starts a test child program built beside the test executable (by default
// the files test child, files_test_child.exe) and talks to it through named
// events, for tests that need a second process: share modes, locks, and
// writers killed mid-write. The child gets the two event names before its
// own arguments.
#ifndef BASE_FILES_TEST_CHILD_PROCESS_H_
#define BASE_FILES_TEST_CHILD_PROCESS_H_

#include <windows.h>

#include <string>
#include <vector>

#include "base/win/scoped_handle.h"

namespace base::test {

class FilesTestChild {
 public:
  explicit FilesTestChild(std::wstring program = L"files_test_child.exe");
  FilesTestChild(const FilesTestChild&) = delete;
  FilesTestChild& operator=(const FilesTestChild&) = delete;
  // Ends the child when it still runs.
  ~FilesTestChild();

  // Starts the child with `args` after the names of its two events; false
  // when it could not start.
  bool Start(const std::vector<std::wstring>& args);
  // Waits until the child reports that it did its first step; false on
  // timeout or when it ended first.
  bool WaitUntilReady();
  // Tells the child to go on (and usually to exit).
  void Release();
  // The child's exit code, after waiting for it; -1 on timeout.
  int WaitForExit();
  void Terminate();
  HANDLE process() const { return process_.Get(); }

 private:
  const std::wstring program_;
  std::wstring ready_name_;
  std::wstring release_name_;
  win::ScopedHandle ready_;
  win::ScopedHandle release_;
  win::ScopedHandle process_;
};

}  // namespace base::test

#endif  // BASE_FILES_TEST_CHILD_PROCESS_H_
