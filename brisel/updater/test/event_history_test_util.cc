/*
 * Lets a test wait until the history writes posted to the thread pool are done and then read the
 * file back in stages: raw lines, parsed records, and START and END records grouped by event id.
 * Each stage builds on the one before it and reports bad data as a test failure, then goes on with
 * the rest. Call WaitForBlockingTasks before reading, or records still queued will be absent.
 */
#include "brisel/updater/test/event_history_test_util.h"

#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_split.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/thread_pool.h"
#include "base/time/time.h"
#include "brisel/updater/event_history.h"
#include "gtest/gtest.h"

namespace updater::test {

namespace {

// Signalled by the pool's flush; counted, so a flush that ends after the
// waiter gave up signals an event that still lives.
struct FlushEnd : base::ThreadSafeRefCounted<FlushEnd> {
  base::WaitableEvent event;

 private:
  friend class base::ThreadSafeRefCounted<FlushEnd>;
  ~FlushEnd() = default;
};

}  // namespace

// Hands the pool a callback that signals a shared event once the flush is over. The callback holds
// its own reference, so returning after the time limit leaves it a live event.
bool WaitForBlockingTasks() {
  constexpr base::TimeDelta kLimit = base::Seconds(60);
  auto end = base::MakeSharedRef<FlushEnd>();
  base::ThreadPool::Get()->FlushAsyncForTesting(base::BindOnce(
      [](base::SharedRef<FlushEnd> end) { end->event.Signal(); }, end));
  if (end->event.TimedWait(kLimit, FROM_HERE)) {
    return true;
  }
  ADD_FAILURE() << "Tasks posted to the thread pool were still running or "
                   "queued after "
                << kLimit.InSeconds() << " s";
  return false;
}

// A file that cannot be read gives no lines and no failure, so a test that expects records must
// check for them. Text that does not end in a line feed fails, as its last record was cut short.
std::vector<std::string> ReadHistoryLines(const base::FilePath& path) {
  std::string contents;
  if (!base::ReadFileContents(path, &contents)) {
    return {};
  }
  EXPECT_TRUE(contents.empty() || contents.back() == '\n');
  // "a\nb\n" gives "a" and "b": the empty piece after the last line feed is dropped.
  return base::SplitString(contents, "\n",
                           base::WhitespaceHandling::kKeepWhitespace,
                           base::SplitResult::kWantNonEmpty);
}

std::vector<base::Value::Dict> ReadHistoryRecords(const base::FilePath& path) {
  std::vector<base::Value::Dict> records;
  for (const std::string& line : ReadHistoryLines(path)) {
    std::optional<base::Value::Dict> record =
        base::JsonReader::ReadDict(line, 0, 200);
    // A bad line fails the test but is left out of the result, so later indexes shift.
    EXPECT_TRUE(record) << line;
    if (record) {
      records.push_back(std::move(*record));
    }
  }
  return records;
}

HistoryPair::HistoryPair() = default;
HistoryPair::HistoryPair(HistoryPair&&) = default;
HistoryPair& HistoryPair::operator=(HistoryPair&&) = default;
HistoryPair::~HistoryPair() = default;

std::map<std::string, HistoryPair> ReadHistoryPairs(
    const base::FilePath& path,
    std::string_view event_type) {
  std::map<std::string, HistoryPair> pairs;
  for (base::Value::Dict& record : ReadHistoryRecords(path)) {
    const std::string* type = record.FindString("eventType");
    if (!type || *type != event_type) {
      continue;
    }
    const std::string* id = record.FindString("eventId");
    const std::string* bound = record.FindString("bound");
    if (!id || !bound || (*bound != "START" && *bound != "END")) {
      ADD_FAILURE() << "Not a record of a pair: "
                    << base::WriteJson(record).value_or("(unwritable)");
      continue;
    }
    // Creates the pair on the first record of its id, whichever end that is. Repeated records are
    // all kept, so a test can detect duplicates by the sizes.
    HistoryPair& pair = pairs[*id];
    (*bound == "START" ? pair.starts : pair.ends).push_back(std::move(record));
  }
  return pairs;
}

// The uptime is stored as a decimal string, not as a JSON number, hence the conversion.
int64_t UptimeOf(const base::Value::Dict& record) {
  const std::string* text = record.FindString("deviceUptime");
  int64_t uptime = -1;
  if (!text || !base::StringToInt64(*text, &uptime)) {
    ADD_FAILURE() << "No deviceUptime: "
                  << base::WriteJson(record).value_or("(unwritable)");
    return -1;
  }
  return uptime;
}

void CloseHistoryFile() {
  // Writes already posted must finish first, while the test's own file is still the open one.
  WaitForBlockingTasks();
  // No file can have this name, so the history ends up closed.
  OpenHistoryFile(base::FilePath(L"<closed>"), 0, UpdaterScope::kUser);
}

}  // namespace updater::test
