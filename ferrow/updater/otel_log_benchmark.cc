// What the telemetry handler adds to a logged line: the same INFO line into
// the same log file, with and without the handler that also buffers it for
// the export, from one and from eight threads. As in a process with a flush
// route, each hundredth line's flush is posted to another sequence, which
// takes the buffered entries out as the list that travels to the update
// service; the cost of that list is measured on its own.
#include <deque>
#include <memory>
#include <string>

#include "base/files/file_path.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/task_runner.h"
#include "base/task/thread_pool.h"
#include "base/task/thread_pool/thread_pool.h"
#include "base/test/sample_app_id.h"
#include "base/test/scoped_thread_pool.h"
#include "benchmark/benchmark.h"
#include "ferrow/updater/otel_log_buffer.h"

namespace ferrow {
namespace {

constexpr char kAppId[] = ZEMBLA_SAMPLE_APP_ID_LOWER;

struct Fixture {
  base::TempDirScope log_dir;
  std::unique_ptr<base::test::ScopedThreadPool> pool;
};
Fixture* g_fixture = nullptr;

void StartLogFile() {
  g_fixture = new Fixture();
  CHECK(g_fixture->log_dir.CreateUniqueTempDir());
  logging::LogSettings settings;
  settings.logging_dest = logging::LOG_TO_FILE;
  settings.log_file_path =
      g_fixture->log_dir.GetPath().Append(L"benchmark.log").value();
  CHECK(logging::InitLogging(settings));
}

void StopLogFile() {
  logging::LogSettings settings;
  settings.logging_dest = logging::LOG_NONE;
  logging::InitLogging(settings);
  delete g_fixture;
  g_fixture = nullptr;
}

void TakeEntries() {
  OtelLogBuffer::Get().TakeEntriesAsList(
      base::BindOnce(
          [](base::Value::List entries, OtelLogBuffer::ReplyCallback reply) {
            benchmark::DoNotOptimize(entries.size());
            std::move(reply).Run(0);
          }),
      base::BindOnce([] {}));
}

void SetUpPlain(const benchmark::State&) {
  StartLogFile();
}

void TearDownPlain(const benchmark::State&) {
  StopLogFile();
}

void SetUpWithHandler(const benchmark::State&) {
  StartLogFile();
  g_fixture->pool = std::make_unique<base::test::ScopedThreadPool>();
  OtelLogBuffer::Get().ResetForTesting();
  InstallOtelLogMessageHandler();
  base::SharedRef<base::SequenceTaskRunner> flush_sequence =
      base::CreateSequenceTaskRunner(base::TaskAttributes());
  OtelLogBuffer::Get().SetFlushCallback(base::BindRepeating(
      [](base::SharedRef<base::SequenceTaskRunner> sequence) {
        sequence->PostTask(FROM_HERE, base::BindOnce(&TakeEntries));
      },
      flush_sequence));
}

void TearDownWithHandler(const benchmark::State&) {
  ResetOtelLogMessageHandlerForTesting();
  base::ThreadPool::Get()->FlushForTesting();
  OtelLogBuffer::Get().ResetForTesting();
  g_fixture->pool.reset();
  StopLogFile();
}

void LogLines(benchmark::State& state) {
  int64_t line = 0;
  for (auto _ : state) {
    LOG(INFO) << "Update check for " << kAppId << " answered "
              << "noupdate, attempt " << ++line;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LogLine(benchmark::State& state) {
  LogLines(state);
}
BENCHMARK(BM_LogLine)
    ->Setup(SetUpPlain)
    ->Teardown(TearDownPlain)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(8);

void BM_LogLineWithOtelHandler(benchmark::State& state) {
  LogLines(state);
}
BENCHMARK(BM_LogLineWithOtelHandler)
    ->Setup(SetUpWithHandler)
    ->Teardown(TearDownWithHandler)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(8);

// One flush's work on its sequence: a hundred entries of such lines into
// the list of dictionaries.
void BM_HundredEntriesToList(benchmark::State& state) {
  const OtelLogEntry entry{
      0, "../../brisel/updater/app/update_service_impl_impl.cc", 1234, 78,
      "[1234:5678:1217/224748.123:INFO:update_service_impl_impl.cc(1234)] "
      "Update check for " +
          std::string(kAppId) + " answered noupdate, attempt 1\n"};
  for (auto _ : state) {
    std::deque<OtelLogEntry> entries(100, entry);
    benchmark::DoNotOptimize(OtelLogBuffer::EntriesToList(std::move(entries)));
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_HundredEntriesToList);

}  // namespace
}  // namespace ferrow
