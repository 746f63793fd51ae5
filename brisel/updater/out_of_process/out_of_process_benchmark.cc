// xz decoding and zucchini patching through a worker child beside the same
// work in this process, with the worker's start-up measured apart (a
// decoding of a few bytes). The built updater is put where this version's
// executable is looked for in the user scope for the run. Run under Wine:
//   XZ_BENCHMARK_INPUT=Z:/path/big.xz out_of_process_benchmark.exe
#include <windows.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/environment.h"
#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/single_thread_task_executor.h"
#include "base/task/thread_pool.h"
#include "benchmark/benchmark.h"
#include "brisel/updater/out_of_process/out_of_process_patcher.h"
#include "brisel/updater/out_of_process/out_of_process_unzipper.h"
#include "brisel/updater/out_of_process/test/installed_worker.h"
#include "components/zucchini/image_utils.h"
#include "components/zucchini/test/fixtures.h"
#include "components/zucchini/test/patch_writer.h"
#include "components/zucchini/zucchini_apply.h"
#include "mojo/public/cpp/platform/test/ipc_test_environment.h"
#include "third_party/lzma_sdk/zembla/xz_file_decoder.h"

namespace updater {
namespace {

// wmain() sets these before it runs the benchmarks, since a benchmark function receives only its
// state. g_dir holds the outputs and the generated patch files, and is there only as long as
// wmain()'s temporary directory.
base::FilePath g_xz_input;
base::FilePath g_small_xz;
base::FilePath g_dir;

// Decodes `input` in a new worker and blocks until the result is there. The wait runs no tasks on
// this thread, so the unzipper has to run its callback on another one. The callback holds plain
// pointers to `result` and `done`, which stay valid because the function cannot return before the
// signal.
bool DecodeInWorker(const base::FilePath& input) {
  const base::FilePath output = g_dir.Append(L"worker.out");
  // Removes the output of the run before, so that every decoding starts without one.
  base::DeleteFile(output);
  base::WaitableEvent done;
  bool result = false;
  OutOfProcessUnzipper unzipper(UpdaterScope::kUser);
  unzipper.DecodeXz(input, output,
                    base::BindOnce(
                        [](bool* result, base::WaitableEvent* done, bool got) {
                          *result = got;
                          // The signal comes after the result is stored: the waiting thread may go
                          // on at once, read `result` and leave the function.
                          done->Signal();
                        },
                        &result, &done));
  done.Wait(FROM_HERE);
  return result;
}

void BM_DecodeXzInWorker(benchmark::State& state) {
  for (auto _ : state) {
    if (!DecodeInWorker(g_xz_input))
      state.SkipWithError("decoding failed");
  }
}
// Real time, because the decoding is done by another process, whose work this process's CPU time
// would leave out. The benchmarks in this process use it too, so that the figures can be compared.
BENCHMARK(BM_DecodeXzInWorker)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeXzInProcess(benchmark::State& state) {
  const base::FilePath output = g_dir.Append(L"process.out");
  for (auto _ : state) {
    // Both files are opened anew in each pass, as a decoding moves through them; their opening and
    // closing are part of the measured time.
    base::File in(g_xz_input, base::File::kOpenExisting | base::File::kRead |
                                  base::File::kSequentialScan);
    base::File out(output, base::File::kCreateAlways | base::File::kWrite);
    if (!lzma_sdk::DecodeXzFile(in, out))
      state.SkipWithError("decoding failed");
  }
}
BENCHMARK(BM_DecodeXzInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// Start, connect and one tiny decoding: the worker's fixed cost.
void BM_WorkerStartUp(benchmark::State& state) {
  for (auto _ : state) {
    if (!DecodeInWorker(g_small_xz))
      state.SkipWithError("decoding failed");
  }
}
BENCHMARK(BM_WorkerStartUp)->Unit(benchmark::kMillisecond)->UseRealTime();

// Paths and not open files: each patch operation takes its files over, so every pass needs new
// ones.
struct PatchFiles {
  base::FilePath old_image;
  base::FilePath patch;
};

// A 16 MiB image and a new version with scattered edits.
const PatchFiles& Patch() {
  static const PatchFiles files = [] {
    std::vector<uint8_t> old_image =
        zucchini::test::RandomBytes(16 << 20, 2026);
    std::vector<uint8_t> new_image = old_image;
    // One byte changes in every 64 KiB, at 4096, 69632 and so on: 256 edits in the 16 MiB. XOR
    // with a value other than zero makes sure that each of these bytes differs.
    for (size_t at = 4096; at < new_image.size(); at += 65536)
      new_image[at] ^= 0x5A;
    PatchFiles made{g_dir.Append(L"old.bin"), g_dir.Append(L"patch.zuc")};
    base::WriteFile(made.old_image, old_image);
    base::WriteFile(made.patch,
                    zucchini::test::WritePatch(zucchini::test::View(old_image),
                                               zucchini::test::View(new_image),
                                               zucchini::kExeNoOp));
    return made;
  }();
  return files;
}

base::File Open(const base::FilePath& path) {
  return base::File(path, base::File::kOpenExisting | base::File::kRead);
}
// kCreateAlways lets every pass write over the output of the one before. Delete sharing and
// kCanDeleteOnClose let whoever applies the patch remove a failed output through the handle it was
// given.
base::File Output(const base::FilePath& path) {
  return base::File(path, base::File::kCreateAlways | base::File::kRead |
                              base::File::kWrite | base::File::kShareDelete |
                              base::File::kCanDeleteOnClose);
}

void BM_ZucchiniInWorker(benchmark::State& state) {
  const PatchFiles& files = Patch();
  const base::FilePath output = g_dir.Append(L"patched.worker");
  for (auto _ : state) {
    // The reply comes to the sequence that made the request, so this thread has to run a loop;
    // blocking on an event, as DecodeInWorker() does, would keep the reply from being handled.
    OutOfProcessPatcher patcher(UpdaterScope::kUser);
    std::optional<int> status;
    base::RunLoop loop;
    // `true` asks for a foreground patch: a background worker runs at idle priority, which would
    // distort the comparison.
    patcher.PatchZucchini(
        true, Open(files.old_image), Open(files.patch), Output(output),
        base::BindOnce(
            [](std::optional<int>* out, base::RunLoop* loop, int got) {
              *out = got;
              loop->Quit();
            },
            &status, &loop));
    loop.Run();
    // A status that was never set differs from kApplyOk as well, so a missing answer counts as a
    // failure.
    if (status != zucchini::kApplyOk)
      state.SkipWithError("patch failed");
  }
}
BENCHMARK(BM_ZucchiniInWorker)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ZucchiniInProcess(benchmark::State& state) {
  const PatchFiles& files = Patch();
  const base::FilePath output = g_dir.Append(L"patched.process");
  for (auto _ : state) {
    if (zucchini::ApplyZucchiniPatchFiles(Open(files.old_image),
                                          Open(files.patch), Output(output),
                                          false) != zucchini::kApplyOk) {
      state.SkipWithError("patch failed");
    }
  }
}
BENCHMARK(BM_ZucchiniInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace updater

// Sets up what the benchmarks share, runs them and tears it down. The exit code tells which step
// failed: 2 for no input named, 3 for no temporary directory, 4 when the updater could not be put
// in place.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    std::wstring arg = argv[i];
    // The benchmark library takes char arguments. Each wide character is narrowed by itself, which
    // keeps ASCII flags as they are.
    args.emplace_back(arg.begin(), arg.end());
  }
  // The pointers are taken only once `args` is complete, since a vector that grows may move its
  // strings and leave earlier pointers dangling.
  std::vector<char*> pointers;
  for (std::string& arg : args)
    pointers.push_back(arg.data());
  int count = static_cast<int>(pointers.size());
  benchmark::Initialize(&count, pointers.data());

  const std::optional<std::string> input =
      base::Environment::Create()->GetVar("XZ_BENCHMARK_INPUT");
  if (!input) {
    fprintf(stderr, "XZ_BENCHMARK_INPUT names no xz file\n");
    return 2;
  }
  updater::g_xz_input = base::FilePath::FromUTF8(*input);
  updater::g_small_xz =
      base::FilePath::FromUTF8(UNZIP_TEST_DATA_DIR).AppendUTF8("small.xz");
  base::TempDirScope temp;
  if (!temp.CreateUniqueTempDir())
    return 3;
  updater::g_dir = temp.GetPath();

  mojo::test::InitIpcForTesting();
  base::ThreadPool::Create("Benchmark");
  base::ThreadPool::Get()->Start(base::ThreadPoolStartParams(4));
  // Gives this thread the task queue that the RunLoop in BM_ZucchiniInWorker needs.
  base::SingleThreadTaskExecutor executor;
  // Lives until wmain() returns, so the worker's executable is in place for every benchmark.
  updater::test::InstalledWorker worker(base::FilePath::FromUTF8(UPDATER_EXE));
  if (!worker.installed())
    return 4;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Lets tasks still in the pool finish before the return takes away the worker, the executor and
  // the temporary directory.
  base::ThreadPool::Get()->FlushForTesting();
  return 0;
}
