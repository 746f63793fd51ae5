// The whole update of a large package over loopback through the real update
// client: the check (CUP-signed answer from the local test server), the
// download, CRX3 verification, unpacking, the install by a copying
// installer and the ping, with the time of each step. Not part of the test
// run; test/run_crx_benchmark.sh starts the test server, makes the package
// (one_proof.crx3 in --dir) and times the native peers in the same run.
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/memory/ref_counted.h"
#include "base/run_loop.h"
#include "base/strings/string_number_conversions.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_thread_pool.h"
#include "base/time/time.h"
#include "benchmark/benchmark.h"
#include "components/update_client/crx_benchmark_inputs.h"
#include "components/update_client/crx_downloader_factory.h"
#include "components/update_client/crx_verifier.h"
#include "components/update_client/test/copy_installer.h"
#include "components/update_client/test/in_process_unzipper.h"
#include "components/update_client/test/local_update_server.h"
#include "components/update_client/test/pref_backed_persisted_data.h"
#include "components/update_client/test/served_files.h"
#include "components/update_client/test/test_configurator.h"
#include "components/update_client/test/update_client_test_util.h"
#include "components/update_client/unzipper.h"
#include "components/update_client/update_client.h"
#include "components/winhttp/test/run_loop_util.h"
#include "components/winhttp/test/test_server.h"
#include "crypto/sha2.h"
#include "url/url.h"

namespace update_client {
namespace {

// The moments between the steps, each taken the first time it is reached,
// from any thread.
enum Mark {
  // Taken just before Update is called; with kDone it bounds the time reported for the iteration.
  kStart,
  kChecking,
  kCanUpdate,
  kDownloading,
  // The last byte has arrived. Verification has no mark of its own and is counted from here to
  // kUnzipBegin.
  kTransferred,
  kUnzipBegin,
  kUnzipEnd,
  kInstallBegin,
  kInstallEnd,
  kDone,
  // Not a moment but the size of the array in Marks, so it must stay last.
  kMarkCount,
};

// The clock readings of one update, shared by the wrappers and callbacks below. It is reference
// counted because callbacks holding it may outlive the code that bound them.
class Marks : public base::ThreadSafeRefCounted<Marks> {
 public:
  // A null time means "not reached yet", so the first call wins: repeated progress reports of a
  // download leave kDownloading at the first one.
  void Take(Mark mark) {
    std::lock_guard lock(lock_);
    if (times_[mark].is_null()) {
      times_[mark] = base::TimeTicks::Now();
    }
  }
  // Milliseconds from `from` to `to`; negative when either was missed.
  double Between(Mark from, Mark to) const {
    std::lock_guard lock(lock_);
    if (times_[from].is_null() || times_[to].is_null()) {
      return -1;
    }
    // For example, marks at 2.000 s and 2.350 s give 350.
    return (times_[to] - times_[from]).InMillisecondsF();
  }
  // Needed before each update, since Take would otherwise keep the times of the one before.
  void Clear() {
    std::lock_guard lock(lock_);
    times_ = {};
  }

 private:
  friend class base::ThreadSafeRefCounted<Marks>;
  ~Marks() = default;
  // Mutable because Between is const and still has to lock.
  mutable std::mutex lock_;
  std::array<base::TimeTicks, kMarkCount> times_;
};

// Passes the work to another unzipper and marks when extraction begins and ends. It goes in
// through the configurator's unzipper factory, so the update client itself needs no change to be
// timed.
class TimedUnzipper : public Unzipper {
 public:
  TimedUnzipper(std::unique_ptr<Unzipper> inner, base::SharedRef<Marks> marks)
      : inner_(std::move(inner)), marks_(std::move(marks)) {}

  void Unzip(const base::FilePath& zip_path,
             const base::FilePath& destination,
             UnzipCompleteCallback callback) override {
    // Taken before the call is passed on, so the span covers all the work of the inner unzipper.
    marks_->Take(kUnzipBegin);
    inner_->Unzip(zip_path, destination,
                  base::BindOnce(
                      [](base::SharedRef<Marks> marks,
                         UnzipCompleteCallback callback, bool success) {
                        // Taken before the callback runs, so what the unpacker does with the
                        // extracted files falls outside the span. The mark is set on failure too.
                        marks->Take(kUnzipEnd);
                        std::move(callback).Run(success);
                      },
                      marks_, std::move(callback)));
  }
  base::OnceClosure DecodeXz(const base::FilePath& input,
                             const base::FilePath& output,
                             UnzipCompleteCallback callback) override {
    // Decoding xz is passed on untimed; no step of this benchmark reports it.
    return inner_->DecodeXz(input, output, std::move(callback));
  }

 private:
  const std::unique_ptr<Unzipper> inner_;
  const base::SharedRef<Marks> marks_;
};

// Wraps each unzipper of the in-process factory in a timed one. The unzippers share the one Marks
// object, so the times end up where the benchmark reads them.
class TimedUnzipperFactory : public UnzipperFactory {
 public:
  explicit TimedUnzipperFactory(base::SharedRef<Marks> marks)
      : marks_(std::move(marks)) {}
  std::unique_ptr<Unzipper> Create() const override {
    return std::make_unique<TimedUnzipper>(inner_->Create(), marks_);
  }

 private:
  ~TimedUnzipperFactory() override = default;
  const base::SharedRef<UnzipperFactory> inner_ =
      base::MakeSharedRef<test::InProcessUnzipperFactory>();
  const base::SharedRef<Marks> marks_;
};

// Does for the install what TimedUnzipper does for extraction: a copying installer does the work,
// and marks are taken around it.
class TimedInstaller : public CrxInstaller {
 public:
  TimedInstaller(base::FilePath install_dir, base::SharedRef<Marks> marks)
      : inner_(base::MakeSharedRef<test::CopyInstaller>(install_dir)),
        marks_(std::move(marks)) {}

  void Install(const base::FilePath& unpack_path,
               const std::string& public_key,
               std::unique_ptr<InstallParams> install_params,
               ProgressCallback progress_callback,
               Callback done) override {
    marks_->Take(kInstallBegin);
    inner_->Install(unpack_path, public_key, std::move(install_params),
                    std::move(progress_callback),
                    base::BindOnce(
                        [](base::SharedRef<Marks> marks, Callback done,
                           const Result& result) {
                          // Marked before the client hears of the result, so its closing work
                          // counts as after_install_ms and not as install time.
                          marks->Take(kInstallEnd);
                          std::move(done).Run(result);
                        },
                        marks_, std::move(done)));
  }
  std::optional<base::FilePath> GetInstalledFile(
      const std::string& file) override {
    return inner_->GetInstalledFile(file);
  }
  bool Uninstall() override { return inner_->Uninstall(); }

 private:
  ~TimedInstaller() override = default;
  const base::SharedRef<CrxInstaller> inner_;
  const base::SharedRef<Marks> marks_;
};

// Turns the client's state reports into marks. Unzipping and installing are marked by the wrappers
// above instead, and kStart and kDone by the benchmark itself.
void OnItemChanged(base::SharedRef<Marks> marks, const CrxUpdateItem& item) {
  switch (item.state) {
    case ComponentState::kChecking:
      marks->Take(kChecking);
      break;
    case ComponentState::kCanUpdate:
      marks->Take(kCanUpdate);
      break;
    case ComponentState::kDownloading:
      // Told with the download's progress: the first bytes, then the last.
      marks->Take(kDownloading);
      // The first test matters while the size is not known: with 0 of 0 bytes the second alone
      // would hold and mark the transfer as finished before it began.
      if (item.total_bytes > 0 && item.downloaded_bytes == item.total_bytes) {
        marks->Take(kTransferred);
      }
      break;
    default:
      break;
  }
}

// The SHA-256 of the package's key, which the application then requires.
std::optional<std::vector<uint8_t>> PackageKeyHash(const base::FilePath& path) {
  // Filled by the verifier as Base64 text, while the hash the client compares is over the raw key
  // bytes, so it is decoded before hashing.
  std::string public_key;
  // No key is demanded here, as the aim is to learn which one signed the package. A package that
  // fails verification yields nullopt, and the benchmark is skipped.
  if (VerifyCrxFile(path, VerifierFormat::kCrx3, {}, {}, &public_key, nullptr,
                    nullptr) != VerifierResult::kOkFull) {
    return std::nullopt;
  }
  std::optional<std::vector<uint8_t>> der = base::Base64Decode(public_key);
  if (!der) {
    return std::nullopt;
  }
  const auto hash = crypto::Sha256Hash(*der);
  return std::vector<uint8_t>(hash.begin(), hash.end());
}

// Prepares the package and the servers once, then runs a complete update in each iteration with a
// fresh directory, configuration and client, so nothing installed or stored earlier shortens the
// work.
void BM_WholeUpdate(benchmark::State& state) {
  base::SingleThreadTaskExecutor executor;
  base::test::ScopedThreadPool pool;
  if (!winhttp::test::TestServer::Get()) {
    state.SkipWithError("no test server (WINHTTP_TEST_SERVER_INFO)");
    return;
  }
  const base::FilePath package_path =
      CrxBenchmarkDir().AppendUTF8("one_proof.crx3");
  std::string package;
  std::optional<std::vector<uint8_t>> key_hash;
  // The order counts: the key is looked up only after the file could be read, and the assignment
  // inside the condition leaves key_hash set once this test is passed.
  if (!base::ReadFileContents(package_path, &package) ||
      !(key_hash = PackageKeyHash(package_path))) {
    state.SkipWithError("no valid package; pass --dir");
    return;
  }
  test::LocalUpdateServer server;
  server.Start();
  test::ServedFiles files;
  files.Start();
  const std::string package_url = files.Serve("package.crx3", package);
  // The size and hash offered come from the very bytes being served, so the download matches what
  // the update check announced.
  const std::string controls = test::OfferControls(
      package_url, static_cast<int64_t>(package.size()),
      base::HexEncodeLower(crypto::Sha256HashString(package)));
  package.clear();
  package.shrink_to_fit();

  // One reported figure: the time between two marks, under the counter's name.
  struct Step {
    const char* counter;
    Mark from;
    Mark to;
  };
  // The steps do not add up to the whole time. The spans from kStart to kChecking, kCanUpdate to
  // kDownloading and kUnzipEnd to kInstallBegin belong to none of them. verify_ms also includes
  // creating the unpack directory, which happens before the unzipper is called.
  static constexpr Step kSteps[] = {
      {"check_ms", kChecking, kCanUpdate},
      {"download_ms", kDownloading, kTransferred},
      {"verify_ms", kTransferred, kUnzipBegin},
      {"unpack_ms", kUnzipBegin, kUnzipEnd},
      {"install_ms", kInstallBegin, kInstallEnd},
      {"after_install_ms", kInstallEnd, kDone},
  };
  std::vector<double> sums(std::size(kSteps));
  auto marks = base::MakeSharedRef<Marks>();
  for (auto _ : state) {
    base::TempDirScope temp;
    if (!temp.CreateUniqueTempDir()) {
      state.SkipWithError("no temporary directory");
      return;
    }
    // Stays empty until the client reports its end, which tells an update that never finished from
    // one that ended with an error.
    std::optional<UpdateClientError> error;
    {
      // This inner scope lets go of the client, the configuration and the preferences while `temp`
      // still exists, because they use files in that directory.
      PrefBackedPersistedData prefs(temp.GetPath(), nullptr);
      auto config = base::MakeSharedRef<TestConfigurator>();
      test::ConfigureForLocalServer(*config, prefs, temp.GetPath());
      // Signing is switched on and made mandatory, so the cost of checking the signed answer is
      // part of the measurement.
      config->SetEnabledCupSigning(true);
      config->SetCupOptional(false);
      config->SetUpdateCheckUrls({url::Url(server.Http(controls))});
      config->SetPingUrls({url::Url(server.Http(""))});
      config->SetCrxDownloaderFactory(
          MakeCrxDownloaderFactory(test::RealNetworkFetcherFactory()));
      config->SetUnzipperFactory(
          base::MakeSharedRef<TimedUnzipperFactory>(marks));
      config->SetPatcherFactory(
          base::MakeSharedRef<test::InProcessPatcherFactory>());
      base::SharedRef<UpdateClient> client = UpdateClientFactory(config);

      CrxComponent crx = MakeCrxComponent("app1");
      // The client then has to find this key among the package's signers, as it would for a
      // registered application.
      crx.pk_hash = *key_hash;
      crx.installer = base::MakeSharedRef<TimedInstaller>(
          temp.GetPath().Append(L"install"), marks);
      crx.crx_format_requirement = VerifierFormat::kCrx3;
      // The check goes over HTTP (CUP-signed all the same), which spares the
      // trust of the test CA.
      crx.requires_network_encryption = false;

      // Cleared after the setup and directly before the start, so that preparing the configuration
      // is not measured.
      marks->Clear();
      base::RunLoop run_loop;
      marks->Take(kStart);
      client->Update(
          {crx.app_id},
          base::BindOnce(
              [](CrxComponent crx, const std::vector<std::string>&,
                 base::OnceCallback<void(
                     const std::vector<std::optional<CrxComponent>>&)> reply) {
                std::move(reply).Run({crx});
              },
              crx),
          base::BindRepeating(&OnItemChanged, marks), /*is_foreground=*/false,
          base::BindOnce(
              [](base::SharedRef<Marks> marks,
                 std::optional<UpdateClientError>* error,
                 base::RepeatingClosure quit, UpdateClientError e) {
                // Taken first in the callback, so leaving the loop adds nothing to the time.
                marks->Take(kDone);
                *error = e;
                quit.Run();
              },
              marks, &error, run_loop.MakeQuitCallback()));
      // An update not finished within five minutes leaves `error` empty, which the check below
      // treats as a failure.
      if (!winhttp::test::RunUntilQuit(&run_loop, base::Minutes(5))) {
        error.reset();
      }
      client->Stop();
      // Tasks posted by Stop run while the preferences and configuration still exist; the second
      // call, after the scope, handles what their release posts.
      RunUntilIdle();
    }
    RunUntilIdle();
    // An empty optional also differs from kNone, so a timeout lands here and is reported as error
    // -1. The file is checked as well, so a reported success without an installed payload does not
    // count.
    if (error != UpdateClientError::kNone ||
        !base::PathExists(
            temp.GetPath().Append(L"install").Append(L"payload.bin"))) {
      const std::string message =
          "the update failed: error " +
          base::NumberToString(static_cast<int>(
              error.value_or(static_cast<UpdateClientError>(-1))));
      state.SkipWithError(message.c_str());
      return;
    }
    // The library expects seconds: 2500 ms are passed as 2.5.
    state.SetIterationTime(marks->Between(kStart, kDone) / 1000);
    for (size_t i = 0; i < std::size(kSteps); ++i) {
      sums[i] += marks->Between(kSteps[i].from, kSteps[i].to);
    }
  }
  // kAvgIterations divides each sum by the number of iterations, so two updates of 300 and 500 ms
  // would show 400.
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    state.counters[kSteps[i].counter] =
        benchmark::Counter(sums[i], benchmark::Counter::kAvgIterations);
  }
}
// Manual time makes the library report the value from SetIterationTime, leaving the setup and
// teardown inside the loop out of the result.
BENCHMARK(BM_WholeUpdate)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
}  // namespace update_client
