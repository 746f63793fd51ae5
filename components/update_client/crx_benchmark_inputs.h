// Where the package benchmarks find the packages that
// test/make_crx_benchmark_inputs.py made: the directory given as --dir.
#ifndef COMPONENTS_UPDATE_CLIENT_CRX_BENCHMARK_INPUTS_H_
#define COMPONENTS_UPDATE_CLIENT_CRX_BENCHMARK_INPUTS_H_

#include "base/files/file_path.h"

namespace update_client {

const base::FilePath& CrxBenchmarkDir();

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_CRX_BENCHMARK_INPUTS_H_
