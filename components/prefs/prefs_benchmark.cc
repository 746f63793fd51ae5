// Loading and writing a large preference file, as the update client's data
// for thousands of applications makes it. Run under Wine with the file made
// by test/data/make_prefs_fixture.py:
//   PREFS_BENCHMARK_FILE=Z:/tmp/prefs.json prefs_benchmark.exe
#include <stdlib.h>

#include <optional>
#include <string>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/json/json_reader.h"
#include "base/memory/ref_counted.h"
#include "base/run_loop.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/single_thread_task_executor.h"
#include "base/threading/thread.h"
#include "benchmark/benchmark.h"
#include "components/prefs/json_pref_store.h"

namespace prefs {
namespace {

base::FilePath FixturePath() {
  const char* path = getenv("PREFS_BENCHMARK_FILE");
  return path ? base::FilePath::FromUTF8(path) : base::FilePath();
}

// A copy of the fixture that the benchmarks may rewrite.
base::FilePath WorkingCopy(benchmark::State& state) {
  const base::FilePath fixture = FixturePath();
  const base::FilePath copy = fixture.DirName().Append(L"prefs_bench.json");
  if (fixture.empty() || !base::CopyFilePath(fixture, copy)) {
    state.SkipWithError("set PREFS_BENCHMARK_FILE to a prefs.json");
    return base::FilePath();
  }
  return copy;
}

void BM_LoadPrefsFile(benchmark::State& state) {
  const base::FilePath path = WorkingCopy(state);
  if (path.empty()) {
    return;
  }
  base::SingleThreadTaskExecutor executor;
  base::Thread file_thread("PrefsBenchmarkFile");
  file_thread.Start();
  const int64_t size = base::QueryFileSize(path).value_or(0);
  for (auto _ : state) {
    auto store =
        base::MakeSharedRef<JsonPrefStore>(path, file_thread.task_runner());
    if (store->ReadPrefs() != StoreReadError::kNone) {
      state.SkipWithError("the file did not load");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_LoadPrefsFile)->Unit(benchmark::kMillisecond);

// The parse alone, of the text already in memory, for comparison.
void BM_ParsePrefsText(benchmark::State& state) {
  const base::FilePath path = WorkingCopy(state);
  std::string text;
  if (path.empty() || !base::ReadFileContents(path, &text)) {
    return;
  }
  for (auto _ : state) {
    std::optional<base::Value> value =
        base::JsonReader::Read(text, 0, base::kJsonMaxDepth);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_ParsePrefsText)->Unit(benchmark::kMillisecond);

// One committed change: the copy on the store's sequence, the text on the
// file sequence and the atomic replace of the file, waited for.
void BM_WritePrefsFile(benchmark::State& state) {
  const base::FilePath path = WorkingCopy(state);
  if (path.empty()) {
    return;
  }
  base::SingleThreadTaskExecutor executor;
  base::Thread file_thread("PrefsBenchmarkFile");
  file_thread.Start();
  auto store =
      base::MakeSharedRef<JsonPrefStore>(path, file_thread.task_runner());
  if (store->ReadPrefs() != StoreReadError::kNone) {
    state.SkipWithError("the file did not load");
    return;
  }
  int counter = 0;
  for (auto _ : state) {
    store->SetPrefValue("benchmark_counter", base::Value(++counter),
                        kNoWriteFlags);
    base::RunLoop run_loop;
    store->CommitPendingWrite(run_loop.MakeQuitCallback(), base::OnceClosure());
    run_loop.Run();
  }
  state.SetBytesProcessed(state.iterations() *
                          base::QueryFileSize(path).value_or(0));
}
BENCHMARK(BM_WritePrefsFile)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace prefs
