// Extraction of a large archive by Unzip and decoding of a large gzip body
// by GzipUncompress. The inputs come from outside (see docs/benchmarks.md):
//   ZIP_BENCHMARK_ARCHIVE  a zip archive to extract
//   ZIP_BENCHMARK_GZIP     a gzip file to decode
#include <stdlib.h>

#include <memory>
#include <span>
#include <string>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/test/malloc_commit_counter.h"
#include "base/time/time.h"
#include "benchmark/benchmark.h"
#include "third_party/zlib/zembla/compression_utils.h"
#include "third_party/zlib/zembla/zip.h"

namespace {

// An unset variable gives an empty path, which the benchmarks turn into a skip with a message
// rather than a failing run.
base::FilePath InputPath(const char* variable) {
  const char* value = getenv(variable);
  return value ? base::FilePath::FromUTF8(value) : base::FilePath();
}

// Times Unzip from one path to another, disk writes included. Each iteration extracts into a fresh
// temporary directory, since Unzip never replaces an existing file and a second run into the same
// tree would fail.
void BM_UnzipArchive(benchmark::State& state) {
  const base::FilePath archive = InputPath("ZIP_BENCHMARK_ARCHIVE");
  if (archive.empty()) {
    state.SkipWithError("ZIP_BENCHMARK_ARCHIVE is not set");
    return;
  }
  const uint64_t commits = base::test::MallocRootCommits();
  for (auto _ : state) {
    // Making the directory stays off the clock, which runs again only from just before Unzip.
    state.PauseTiming();
    base::TempDirScope dir;
    if (!dir.CreateUniqueTempDir()) {
      state.SkipWithError("no temporary directory");
      return;
    }
    state.ResumeTiming();
    if (!zip::Unzip(archive, dir.GetPath())) {
      state.SkipWithError("Unzip failed");
      return;
    }
    state.PauseTiming();
    // Deleting the tree is not part of the figure.
    (void)dir.Delete();
    state.ResumeTiming();
  }
  base::test::SetCommitsPerIteration(state, commits);
}
// Wall-clock time, because CPU time would leave out the time spent waiting for the disk.
BENCHMARK(BM_UnzipArchive)->Unit(benchmark::kMillisecond)->UseRealTime();

// Counts the bytes and keeps nothing, so the figure is the reader alone.
class CountingWriter : public zip::EntryWriter {
 public:
  // The counter is borrowed: the writers of all entries add to the same one, so it has to outlive
  // them.
  explicit CountingWriter(uint64_t* total) : total_(total) {}
  bool Prepare() override { return true; }
  bool Append(std::span<const uint8_t> data) override {
    *total_ += data.size();
    return true;
  }
  void SetLastModified(base::Time) override {}
  void Discard() override {}

 private:
  uint64_t* total_;
};

// Runs the handle form of Unzip on one open file for all iterations. Where the last pass left the
// file pointer does not matter, since the reader seeks to an absolute position before it reads.
void BM_UnzipArchiveWithoutWriting(benchmark::State& state) {
  const base::FilePath archive = InputPath("ZIP_BENCHMARK_ARCHIVE");
  base::File file(archive, base::File::kOpenExisting | base::File::kRead);
  if (!file.IsValid()) {
    state.SkipWithError("ZIP_BENCHMARK_ARCHIVE is not set or cannot be read");
    return;
  }
  uint64_t total = 0;
  const uint64_t commits = base::test::MallocRootCommits();
  for (auto _ : state) {
    if (!zip::Unzip(
            file.GetHandle(),
            base::BindRepeating(
                [](uint64_t* total,
                   const base::FilePath&) -> std::unique_ptr<zip::EntryWriter> {
                  return std::make_unique<CountingWriter>(total);
                },
                &total),
            base::BindRepeating([](const base::FilePath&) { return true; }))) {
      state.SkipWithError("Unzip failed");
      return;
    }
  }
  base::test::SetCommitsPerIteration(state, commits);
  // The total has grown over all iterations, so it is not multiplied by their number: 3 passes
  // over 10 MB of entries already make 30 MB.
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_UnzipArchiveWithoutWriting)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_GzipUncompress(benchmark::State& state) {
  std::string input;
  const base::FilePath path = InputPath("ZIP_BENCHMARK_GZIP");
  if (path.empty() || !base::ReadFileContents(path, &input)) {
    state.SkipWithError("ZIP_BENCHMARK_GZIP is not set or cannot be read");
    return;
  }
  // Kept across the iterations; its size after the last one gives the throughput.
  std::string output;
  const uint64_t commits = base::test::MallocRootCommits();
  for (auto _ : state) {
    if (!compression::GzipUncompress(input, &output)) {
      state.SkipWithError("GzipUncompress failed");
      return;
    }
    benchmark::DoNotOptimize(output.data());
  }
  base::test::SetCommitsPerIteration(state, commits);
  // Here the size is that of a single pass, so it is multiplied: 10 iterations of 1,000,000 bytes
  // report 10,000,000.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(output.size()));
}
BENCHMARK(BM_GzipUncompress)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
