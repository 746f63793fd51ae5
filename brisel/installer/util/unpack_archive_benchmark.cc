// Unpacking of a large 7z archive by UnpackArchive (the 7z reader and the
// unbuffered writer), as the metainstaller unpacks its resource. The input
// comes from outside (see docs/benchmarks.md):
//   UNPACK_BENCHMARK_ARCHIVE  a 7z archive to unpack
#include <windows.h>

#include <psapi.h>
#include <stdlib.h>

#include "base/files/file_path.h"
#include "base/files/temp_dir_scope.h"
#include "benchmark/benchmark.h"
#include "brisel/installer/util/lzma_util.h"

namespace {

void BM_UnpackArchive(benchmark::State& state) {
  const char* value = getenv("UNPACK_BENCHMARK_ARCHIVE");
  if (!value) {
    state.SkipWithError("UNPACK_BENCHMARK_ARCHIVE is not set");
    return;
  }
  const base::FilePath archive = base::FilePath::FromUTF8(value);
  for (auto _ : state) {
    state.PauseTiming();
    base::TempDirScope dir;
    if (!dir.CreateUniqueTempDir()) {
      state.SkipWithError("no temporary directory");
      return;
    }
    state.ResumeTiming();
    const installer::UnpackStatus status =
        installer::UnpackArchive(archive, dir.GetPath(), nullptr);
    state.PauseTiming();
    if (status != installer::UnpackStatus::kOk) {
      state.SkipWithError("unpacking failed");
      return;
    }
    // Deleting the tree is not timed.
    if (!dir.Delete()) {
      state.SkipWithError("the tree could not be deleted");
      return;
    }
    state.ResumeTiming();
  }
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof(counters);
  if (::GetProcessMemoryInfo(::GetCurrentProcess(), &counters,
                             sizeof(counters))) {
    state.counters["peak_working_set_mib"] =
        static_cast<double>(counters.PeakWorkingSetSize) / (1 << 20);
    state.counters["peak_commit_mib"] =
        static_cast<double>(counters.PeakPagefileUsage) / (1 << 20);
  }
}
BENCHMARK(BM_UnpackArchive)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
