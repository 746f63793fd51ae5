// Test helpers around the event history: waiting for posted writes and
// reading back the records of a history file.
#ifndef BRISEL_UPDATER_TEST_EVENT_HISTORY_TEST_UTIL_H_
#define BRISEL_UPDATER_TEST_EVENT_HISTORY_TEST_UTIL_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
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

// The START and END records of one pair.
struct HistoryPair {
  HistoryPair();
  HistoryPair(HistoryPair&&);
  HistoryPair& operator=(HistoryPair&&);
  ~HistoryPair();

  std::vector<base::Value::Dict> starts;
  std::vector<base::Value::Dict> ends;
};

// The records of `event_type` by their event id. Posted writes reach the
// file in any order, a START after its END or among another pair's records:
// the id pairs them, never their place in the file.
std::map<std::string, HistoryPair> ReadHistoryPairs(
    const base::FilePath& path,
    std::string_view event_type);

// A record's "deviceUptime" in microseconds, which orders records in time;
// a record without one fails the test, and gives -1.
int64_t UptimeOf(const base::Value::Dict& record);

// Stops writing to the history file opened by the test, so that its
// directory can be deleted.
void CloseHistoryFile();

}  // namespace updater::test

#endif  // BRISEL_UPDATER_TEST_EVENT_HISTORY_TEST_UTIL_H_
