// Applying a zucchini patch of two builds of a large executable, from files
// as the patch worker does. Run under Wine, in two steps so that making the
// patch does not count towards the applier's peak memory:
//   zucchini_benchmark.exe --write_patch OLD NEW PATCH
//   zucchini_benchmark.exe --old OLD --patch PATCH --benchmark_repetitions=3
#include <windows.h>

#include <psapi.h>

#include <string.h>

#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "benchmark/benchmark.h"
#include "components/zucchini/disassembler.h"
#include "components/zucchini/test/fixtures.h"
#include "components/zucchini/test/patch_writer.h"
#include "components/zucchini/zucchini_apply.h"

namespace zucchini {
namespace {

// Set by main from --old and --patch before the benchmarks run.
base::FilePath g_old;
base::FilePath g_patch;

void BM_ApplyZucchiniPatchFiles(benchmark::State& state) {
  base::FilePath out = g_patch.AddExtension(L".out");
  for (auto _ : state) {
    // The applier closes the files it is given, so each iteration opens them again and that cost
    // is part of the time. kCreateAlways empties the output, so no iteration starts from the
    // previous result.
    ApplyStatus status = ApplyZucchiniPatchFiles(
        base::File(g_old, base::File::kOpenExisting | base::File::kRead),
        base::File(g_patch, base::File::kOpenExisting | base::File::kRead),
        base::File(out, base::File::kCreateAlways | base::File::kRead |
                            base::File::kWrite | base::File::kCanDeleteOnClose |
                            base::File::kShareDelete),
        false);
    if (status != kApplyOk)
      state.SkipWithError("apply failed");
  }
  // These peaks are high-water marks for the whole process, not for one iteration; more iterations
  // can raise them but never lower them.
  PROCESS_MEMORY_COUNTERS counters{};
  ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters));
  state.counters["peak_working_set_MiB"] =
      static_cast<double>(counters.PeakWorkingSetSize) / (1 << 20);
  // PeakPagefileUsage is the peak commit charge. Pages of mapped files can count in the working
  // set above but not here.
  state.counters["peak_private_MiB"] =
      static_cast<double>(counters.PeakPagefileUsage) / (1 << 20);
  // A successful run keeps its output, so the last one is removed here, outside the timed loop.
  base::DeleteFile(out);
}
BENCHMARK(BM_ApplyZucchiniPatchFiles)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zucchini

int main(int argc, char** argv) {
  // Gathers the arguments not handled here for the benchmark library, which expects the program
  // name first.
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    // Needs three values after the flag: with argc 5 and the flag at 1, the last is argv[4]. With
    // fewer, the flag falls through to `rest`.
    if (!strcmp(argv[i], "--write_patch") && i + 3 < argc) {
      std::vector<uint8_t> old_image =
          zucchini::test::ReadBytes(base::FilePath::FromUTF8(argv[i + 1]));
      std::vector<uint8_t> new_image =
          zucchini::test::ReadBytes(base::FilePath::FromUTF8(argv[i + 2]));
      // Found by trial: if the old image does not parse as x64, it is taken to be x86.
      zucchini::ExecutableType type =
          zucchini::MakeDisassemblerOfType(zucchini::test::View(old_image),
                                           zucchini::kExeWin32X64)
              ? zucchini::kExeWin32X64
              : zucchini::kExeWin32X86;
      std::vector<uint8_t> patch =
          zucchini::test::WritePatch(zucchini::test::View(old_image),
                                     zucchini::test::View(new_image), type);
      // Ends the process here, so no benchmark runs in this mode; the exit code tells whether the
      // patch was written.
      return base::WriteFile(base::FilePath::FromUTF8(argv[i + 3]), patch) ? 0
                                                                           : 1;
    }
    if (!strcmp(argv[i], "--old") && i + 1 < argc) {
      zucchini::g_old = base::FilePath::FromUTF8(argv[++i]);
    } else if (!strcmp(argv[i], "--patch") && i + 1 < argc) {
      zucchini::g_patch = base::FilePath::FromUTF8(argv[++i]);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_argc = static_cast<int>(rest.size());
  // Takes the count by pointer because it strips the flags it recognises.
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
