// The package benchmarks' entry: Google Benchmark's flags and --dir DIR.
#include <string.h>

#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "benchmark/benchmark.h"
#include "components/update_client/crx_benchmark_inputs.h"

namespace update_client {
namespace {

// Written by main before the benchmarks run and read through CrxBenchmarkDir; empty when --dir was
// not given.
base::FilePath g_dir;

}  // namespace

const base::FilePath& CrxBenchmarkDir() {
  return g_dir;
}

}  // namespace update_client

int main(int argc, char** argv) {
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    // The pair is kept out of `rest`, which is what the benchmark library parses. A final --dir
    // with no value after it is passed on like other arguments.
    if (!strcmp(argv[i], "--dir") && i + 1 < argc)
      update_client::g_dir = base::FilePath::FromUTF8(argv[++i]);
    else
      rest.push_back(argv[i]);
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
