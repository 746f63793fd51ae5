#include "brisel/updater/test/event_history_test_util.h"

#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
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

std::vector<std::string> ReadHistoryLines(const base::FilePath& path) {
  std::string contents;
  if (!base::ReadFileContents(path, &contents)) {
    return {};
  }
  EXPECT_TRUE(contents.empty() || contents.back() == '\n');
  return base::SplitString(contents, "\n",
                           base::WhitespaceHandling::kKeepWhitespace,
                           base::SplitResult::kWantNonEmpty);
}

std::vector<base::Value::Dict> ReadHistoryRecords(const base::FilePath& path) {
  std::vector<base::Value::Dict> records;
  for (const std::string& line : ReadHistoryLines(path)) {
    std::optional<base::Value::Dict> record =
        base::JsonReader::ReadDict(line, 0, 200);
    EXPECT_TRUE(record) << line;
    if (record) {
      records.push_back(std::move(*record));
    }
  }
  return records;
}

void CloseHistoryFile() {
  WaitForBlockingTasks();
  // No file can have this name, so the history ends up closed.
  OpenHistoryFile(base::FilePath(L"<closed>"), 0, UpdaterScope::kUser);
}

}  // namespace updater::test
