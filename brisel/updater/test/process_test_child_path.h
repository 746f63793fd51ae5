// Where the process tests find their child program
// (test/process_test_child.cc), which the build places beside the test
// executable.
#ifndef BRISEL_UPDATER_TEST_PROCESS_TEST_CHILD_PATH_H_
#define BRISEL_UPDATER_TEST_PROCESS_TEST_CHILD_PATH_H_

#include "base/files/file_path.h"

namespace updater::test {

base::FilePath ProcessTestChildPath();

}  // namespace updater::test

#endif  // BRISEL_UPDATER_TEST_PROCESS_TEST_CHILD_PATH_H_
