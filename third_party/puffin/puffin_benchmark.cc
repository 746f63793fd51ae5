// Puffing and huffing a large deflate stream, brotli decoding and applying a
// whole puffin patch to a zip, from the inputs that
// test/data/make_benchmark_inputs.py makes. Run under Wine:
//   puffin_benchmark.exe --dir DIR --write_patch   (once: DIR/patch.puf)
//   puffin_benchmark.exe --dir DIR --benchmark_repetitions=3
// test/run_benchmark.sh does both and times the native peers beside it.
#include <string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "benchmark/benchmark.h"
#include "third_party/puffin/bit_reader.h"
#include "third_party/puffin/bit_writer.h"
#include "third_party/puffin/huffer.h"
#include "third_party/puffin/puff_reader.h"
#include "third_party/puffin/puff_writer.h"
#include "third_party/puffin/puffer.h"
#include "third_party/puffin/puffpatch.h"
#include "third_party/puffin/test/puffin_patch_writer.h"

namespace puffin {
namespace {

// Filled by main from --dir before a benchmark or WritePatch runs. Deflate and Puffed keep what
// they first load, so a later change would not reach them.
std::string g_dir;

base::FilePath InDir(const char* name) {
  return base::FilePath::FromUTF8(g_dir).AppendUTF8(name);
}

// A file that cannot be read and a file with no bytes both give an empty vector, so callers can
// only test empty().
std::vector<uint8_t> Read(const char* name) {
  std::string contents;
  if (!base::ReadFileContents(InDir(name), &contents))
    return {};
  return std::vector<uint8_t>(contents.begin(), contents.end());
}

// The inputs are read once; the first benchmark to need one pays for it
// outside its timed loop.
const std::vector<uint8_t>& Deflate() {
  // Allocated once and never freed, so the reference stays valid for the whole run and no
  // destructor runs at exit.
  static const std::vector<uint8_t>* d =
      new std::vector<uint8_t>(Read("data.deflate"));
  return *d;
}

// Puffs the deflate twice: the first pass only counts, the second fills a buffer of exactly that
// size. A failure in either pass leaves the vector empty, which the benchmarks take as the sign to
// skip.
const std::vector<uint8_t>& Puffed() {
  static const std::vector<uint8_t>* p = [] {
    auto* puff = new std::vector<uint8_t>();
    Puffer puffer;
    BufferBitReader counting_br(Deflate().data(), Deflate().size());
    BufferPuffWriter counter(nullptr, 0);
    if (!puffer.PuffDeflate(&counting_br, &counter))
      return puff;
    puff->resize(counter.Size());
    // The counting pass has used up its reader, so the second pass needs a new one at the start of
    // the same bytes.
    BufferBitReader br(Deflate().data(), Deflate().size());
    BufferPuffWriter pw(puff->data(), puff->size());
    if (!puffer.PuffDeflate(&br, &pw))
      puff->clear();
    return puff;
  }();
  return *p;
}

// 104,857,600 bytes. The three 100MiB benchmarks base their throughput on this figure, not on the
// length of the deflate or the puff, so their rates can be compared. Only the brotli one checks
// its output against it.
constexpr int64_t kDataSize = int64_t{100} << 20;

void BM_PuffDeflate100MiB(benchmark::State& state) {
  const std::vector<uint8_t>& deflate = Deflate();
  // Calling Puffed() here keeps its two passes and this allocation out of the timed loop.
  std::vector<uint8_t> puff(Puffed().size());
  if (puff.empty()) {
    state.SkipWithError("no deflate input or puffing failed");
    return;
  }
  Puffer puffer;
  for (auto _ : state) {
    // Reader and writer advance as they are used, so each round makes new ones over the same
    // buffers; the Puffer is kept across rounds.
    BufferBitReader br(deflate.data(), deflate.size());
    BufferPuffWriter pw(puff.data(), puff.size());
    if (!puffer.PuffDeflate(&br, &pw))
      state.SkipWithError("puff failed");
    benchmark::DoNotOptimize(puff.data());
  }
  state.SetBytesProcessed(state.iterations() * kDataSize);
  // Decimal megabytes (1e6), unlike the binary MiB of kDataSize.
  state.counters["deflate_MB"] = deflate.size() / 1e6;
  state.counters["puff_MB"] = puff.size() / 1e6;
}
BENCHMARK(BM_PuffDeflate100MiB)->Unit(benchmark::kMillisecond);

void BM_HuffPuff100MiB(benchmark::State& state) {
  const std::vector<uint8_t>& puff = Puffed();
  if (puff.empty()) {
    state.SkipWithError("no deflate input or puffing failed");
    return;
  }
  // Huffing must give back the original stream, so its length is the exact output size.
  std::vector<uint8_t> deflate(Deflate().size());
  Huffer huffer;
  for (auto _ : state) {
    BufferPuffReader pr(puff.data(), puff.size());
    BufferBitWriter bw(deflate.data(), deflate.size());
    if (!huffer.HuffDeflate(&pr, &bw))
      state.SkipWithError("huff failed");
    benchmark::DoNotOptimize(deflate.data());
  }
  // Compared after the loop, so the check is not timed; it sees the output of the last round.
  if (deflate != Deflate())
    state.SkipWithError("huffed stream differs from the original");
  state.SetBytesProcessed(state.iterations() * kDataSize);
}
BENCHMARK(BM_HuffPuff100MiB)->Unit(benchmark::kMillisecond);

void BM_BrotliDecode100MiB(benchmark::State& state) {
  std::vector<uint8_t> input = Read("data.br");
  if (input.empty()) {
    state.SkipWithError("no brotli input");
    return;
  }
  std::vector<uint8_t> output;
  for (auto _ : state) {
    // clear() keeps the capacity, so later rounds can reuse the storage of the first.
    output.clear();
    if (!BrotliDecode(input.data(), input.size(), kDataSize, &output) ||
        output.size() != static_cast<size_t>(kDataSize)) {
      state.SkipWithError("brotli decode failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * kDataSize);
}
BENCHMARK(BM_BrotliDecode100MiB)->Unit(benchmark::kMillisecond);

// From files as the patch worker applies them; the new zip is written to
// disk and compared once afterwards.
void BM_ApplyPuffPatchFilesZip(benchmark::State& state) {
  base::FilePath out = InDir("out.zip");
  for (auto _ : state) {
    // The files are opened inside the loop, so opening them is part of the measured time.
    // kCreateAlways empties the out.zip of the round before, so each round writes the file from
    // nothing.
    int status = ApplyPuffPatchFiles(
        base::File(InDir("old.zip"), base::File::kOpenExisting | base::File::kRead),
        base::File(InDir("patch.puf"),
                   base::File::kOpenExisting | base::File::kRead),
        base::File(out, base::File::kCreateAlways | base::File::kRead |
                            base::File::kWrite));
    if (status != P_OK)
      state.SkipWithError("apply failed");
  }
  if (Read("out.zip") != Read("new.zip"))
    state.SkipWithError("patched file differs from new.zip");
  base::DeleteFile(out);
}
BENCHMARK(BM_ApplyPuffPatchFilesZip)->Unit(benchmark::kMillisecond);

// The result becomes the exit code of the process: 0 only if the patch was both made and written.
int WritePatch() {
  std::vector<uint8_t> old_zip = Read("old.zip");
  std::vector<uint8_t> new_zip = Read("new.zip");
  auto patch = test::WritePuffinPatch(old_zip, test::ZipDeflates(old_zip),
                                      new_zip, test::ZipDeflates(new_zip));
  if (!patch)
    return 1;
  return base::WriteFile(InDir("patch.puf"), *patch) ? 0 : 1;
}

}  // namespace
}  // namespace puffin

int main(int argc, char** argv) {
  // The benchmark library expects the program name first, so it is kept. With "--dir D
  // --benchmark_repetitions=3" the list ends as the program name and the repetitions flag, and
  // rest_argc is 2.
  std::vector<char*> rest = {argv[0]};
  bool write_patch = false;
  for (int i = 1; i < argc; ++i) {
    // The bound on i + 1 keeps ++i inside argv; a trailing --dir without a value goes to the
    // library with the other arguments.
    if (!strcmp(argv[i], "--dir") && i + 1 < argc)
      puffin::g_dir = argv[++i];
    else if (!strcmp(argv[i], "--write_patch"))
      write_patch = true;
    else
      rest.push_back(argv[i]);
  }
  // Returns before the library starts, so a run that writes the patch measures nothing.
  if (write_patch)
    return puffin::WritePatch();
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
