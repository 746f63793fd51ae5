// Test helpers around the event history: waiting for posted writes and
// reading back the records of a history file.
#ifndef BRISEL_UPDATER_TEST_EVENT_HISTORY_TEST_UTIL_H_
#define BRISEL_UPDATER_TEST_EVENT_HISTORY_TEST_UTIL_H_

#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/values.h"

namespace updater::test {

// Returns once everything posted to the thread pool before the call
// (history writes among it) has run; after 60 s the test fails, saying so,
// and it returns false.
bool WaitForBlockingTasks();

// The raw lines of the history file, without their line feeds.
std::vector<std::string> ReadHistoryLines(const base::FilePath& path);

// Each line parsed; a line that is no JSON object fails the test.
std::vector<base::Value::Dict> ReadHistoryRecords(const base::FilePath& path);

// Stops writing to the history file opened by the test, so that its
// directory can be deleted.
void CloseHistoryFile();

}  // namespace updater::test

#endif  // BRISEL_UPDATER_TEST_EVENT_HISTORY_TEST_UTIL_H_
