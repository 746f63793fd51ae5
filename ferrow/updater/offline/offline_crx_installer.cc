#include "ferrow/updater/offline/offline_crx_installer.h"

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/task/bind_post_task.h"
#include "base/task/current_task_runner.h"
#include "base/task/task_runner.h"
#include "base/task/thread_pool.h"
#include "base/time/time.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/unpacker.h"
#include "components/update_client/unzipper.h"
#include "components/update_client/utils.h"
#include "components/update_client/verifier_format.h"
#include "crypto/hash.h"
#include "crypto/sha2.h"

namespace ferrow {
namespace {

using Result = updater::UpdateService::Result;
using updater::OfflineInstallCompletion;
using updater::RunRawInstallerCallback;

base::Location Here(const char* function) {
  return base::Location(function, __FILE__, __LINE__);
}

// One install's state, shared by the sequences it passes through; the last
// reference goes on the blocking sequence, which deletes the scratch and
// unpack directories.
struct OfflineCrxInstall : base::ThreadSafeRefCounted<OfflineCrxInstall> {
  base::SharedRef<base::SequenceTaskRunner> origin;
  base::SharedRef<base::SequenceTaskRunner> blocking;
  base::FilePath offline_file;
  base::TempDirScope temp_dir;
  base::FilePath uncompressed_dir;
  base::FilePath decompressed_crx;
  base::FilePath cached_crx;
  base::TempDirScope unpack_dir;
  base::FilePath unpack_path;
  base::FilePath raw_installer;
  std::string app_id;
  std::string product_id;
  std::vector<uint8_t> pk_hash;
  int32_t crx_verifier_format = 0;
  std::string file_hash;
  std::unique_ptr<update_client::Unzipper> unzipper;
  base::SharedRef<update_client::CrxCache> crx_cache;
  RunRawInstallerCallback run_installer;
  OfflineInstallCompletion completion;

 private:
  friend class base::ThreadSafeRefCounted<OfflineCrxInstall>;
  ~OfflineCrxInstall() = default;
};

using State = base::SharedRef<OfflineCrxInstall>;

// On the blocking sequence: answers on the origin sequence, then drops this
// reference, so the directories go after the result is known.
void ReportOnBlocking(State state, Result result) {
  state->origin->PostTask(Here("ReportOnBlocking"),
                          base::BindOnce(std::move(state->completion), result));
}

// From any sequence: the result of the install.
void Finish(State state, Result result) {
  const base::SharedRef<base::SequenceTaskRunner> blocking = state->blocking;
  blocking->PostTask(Here("Finish"), base::BindOnce(&ReportOnBlocking,
                                                    std::move(state), result));
}

void Fail(State state, const std::string& line) {
  FERROW_LOG(ERROR) << line;
  Finish(std::move(state), Result::kInstallFailed);
}

// The SHA-256 of the file in lowercase hexadecimal, or nothing.
std::optional<std::string> FileHash(const base::FilePath& path) {
  base::File file(path, base::File::kOpenExisting | base::File::kRead |
                            base::File::kSequentialScan);
  if (!file.IsValid()) {
    return std::nullopt;
  }
  std::array<uint8_t, crypto::kSha256Length> digest;
  if (!crypto::HashFileContents(crypto::DigestKind::kSha256, file, digest)) {
    return std::nullopt;
  }
  return base::HexEncodeLower(digest);
}

void OnCrxCached(State state, const update_client::CrxCacheResult& result) {
  if (!result.ok()) {
    std::string line = "Failed to put CRX file in crx_cache: ";
    line += base::NumberToString(static_cast<int>(result.error));
    Fail(std::move(state), line);
    return;
  }
  state->cached_crx = result.path;
  FERROW_LOG(INFO) << "Running raw installer: " << state->raw_installer;
  const base::SharedRef<base::SequenceTaskRunner> origin = state->origin;
  origin->PostTask(
      Here("OnCrxUnpacked"),
      base::BindOnce(
          [](State state) {
            const base::FilePath raw_installer = state->raw_installer;
            RunRawInstallerCallback run = std::move(state->run_installer);
            std::move(run).Run(raw_installer,
                               base::BindOnce(&Finish, std::move(state)));
          },
          std::move(state)));
}

void OnCrxUnpacked(State state, const update_client::Unpacker::Result& result) {
  if (result.error != update_client::UnpackerError::kNone) {
    std::string line = "Failed to unpack CRX file: ";
    line += base::NumberToString(static_cast<int>(result.error));
    Fail(std::move(state), line);
    return;
  }
  if (!state->unpack_dir.Set(result.unpack_path)) {
    FERROW_LOG(ERROR) << "Failed to set temp unpacked directory";
    update_client::RetryFileOperation(
        base::BindRepeating(&base::DeletePathRecursively), result.unpack_path,
        5, base::Seconds(1));
    Finish(std::move(state), Result::kInstallFailed);
    return;
  }
  state->unpack_path = result.unpack_path;
  state->raw_installer = state->unpack_path.Append(
      state->decompressed_crx.BaseName().StripFinalExtension());
  if (!base::PathExists(state->raw_installer)) {
    std::string found;
    base::FileEnumerator entries(
        state->unpack_path, /*recursive=*/false,
        base::FileEnumerator::kFiles | base::FileEnumerator::kDirectories);
    for (base::FilePath entry = entries.Next(); !entry.empty();
         entry = entries.Next()) {
      found += '`';
      found += entry.BaseName().ToUTF8();
      found += "`, ";
    }
    std::string line = "Raw installer not found in unpacked CRX directory: `";
    line += state->raw_installer.BaseName().ToUTF8();
    line += "` (expected); found: ";
    line += found;
    Fail(std::move(state), line);
    return;
  }
  // Only a verified package that holds its installer replaces the one the
  // application has in the cache.
  FERROW_LOG(INFO)
      << "Putting CRX file in crx_cache for future deltas with hash: "
      << state->file_hash;
  const base::SharedRef<base::SequenceTaskRunner> origin = state->origin;
  origin->PostTask(
      Here("OnCrxUnpacked"),
      base::BindOnce(
          [](State state) {
            const base::SharedRef<base::SequenceTaskRunner> blocking =
                state->blocking;
            const base::SharedRef<update_client::CrxCache> cache =
                state->crx_cache;
            const base::FilePath crx = state->decompressed_crx;
            const std::string app_id = state->app_id;
            const std::string hash = state->file_hash;
            cache->Put(
                crx, app_id, hash,
                base::BindPostTask(
                    blocking, base::BindOnce(&OnCrxCached, std::move(state)),
                    Here("OnCrxCached")));
          },
          std::move(state)));
}

void OnUncompressed(State state, bool success) {
  if (!success) {
    Fail(std::move(state), "Failed to uncompress CRX XZ file");
    return;
  }
  FERROW_LOG(INFO) << "Calculating file hash: " << state->decompressed_crx;
  std::optional<std::string> hash = FileHash(state->decompressed_crx);
  if (!hash) {
    Fail(std::move(state), "Failed to calculate file hash");
    return;
  }
  state->file_hash = std::move(*hash);
  // The package is verified before it may enter the cache.
  FERROW_LOG(INFO) << "Unpacking the CRX file: " << state->decompressed_crx;
  const std::string app_id = state->app_id;
  const std::string product_id = state->product_id;
  const std::vector<uint8_t> pk_hash = state->pk_hash;
  const base::FilePath crx = state->decompressed_crx;
  const auto format =
      static_cast<update_client::VerifierFormat>(state->crx_verifier_format);
  std::unique_ptr<update_client::Unzipper> unzipper =
      std::move(state->unzipper);
  update_client::Unpacker::StartUnpack(
      app_id, product_id, pk_hash, crx, std::move(unzipper), format,
      /*foreground=*/true, base::BindOnce(&OnCrxUnpacked, std::move(state)));
}

struct InstallRequest {
  base::SharedRef<base::SequenceTaskRunner> origin;
  base::SharedRef<base::SequenceTaskRunner> blocking;
  base::FilePath offline_file;
  std::string app_id;
  std::string product_id;
  std::vector<uint8_t> pk_hash;
  int32_t crx_verifier_format = 0;
  base::SharedRef<update_client::UnzipperFactory> unzipper_factory;
  base::SharedRef<update_client::CrxCache> crx_cache;
  OfflineInstallCompletion completion;
  RunRawInstallerCallback run_installer;
};

void InitBlocking(std::unique_ptr<InstallRequest> request) {
  auto state = base::MakeSharedRef<OfflineCrxInstall>();
  state->origin = request->origin;
  state->blocking = request->blocking;
  state->offline_file = request->offline_file;
  state->completion = std::move(request->completion);
  state->run_installer = std::move(request->run_installer);
  if (!state->temp_dir.CreateUniqueTempDir(kOfflineCrxTempDirPrefix)) {
    Fail(std::move(state), "Failed to create temp directory");
    return;
  }
  state->uncompressed_dir = state->temp_dir.GetPath().Append(L"uncompressed");
  if (!base::CreateDirectory(state->uncompressed_dir)) {
    Fail(std::move(state), "Failed to create uncompressed directory");
    return;
  }
  state->decompressed_crx = state->uncompressed_dir.Append(
      state->offline_file.BaseName().StripFinalExtension());
  state->app_id = std::move(request->app_id);
  state->product_id = std::move(request->product_id);
  state->pk_hash = std::move(request->pk_hash);
  state->crx_verifier_format = request->crx_verifier_format;
  if (request->unzipper_factory) {
    state->unzipper = request->unzipper_factory->Create();
  }
  if (!state->unzipper) {
    Fail(std::move(state), "Failed to create unzipper");
    return;
  }
  if (!request->crx_cache) {
    Fail(std::move(state), "Failed to create crx_cache");
    return;
  }
  state->crx_cache = std::move(request->crx_cache);
  FERROW_LOG(INFO) << "Uncompressing CRX XZ file: " << state->offline_file;
  update_client::Unzipper* const unzipper = state->unzipper.get();
  const base::FilePath input = state->offline_file;
  const base::FilePath output = state->decompressed_crx;
  const base::SharedRef<base::SequenceTaskRunner> blocking = state->blocking;
  // The decoding cannot be cancelled from here: the action is dropped.
  unzipper->DecodeXz(
      input, output,
      base::BindPostTask(blocking,
                         base::BindOnce(&OnUncompressed, std::move(state)),
                         Here("OnUncompressed")));
}

}  // namespace

void RunOfflineCrxXzInstaller(
    const base::FilePath& offline_file,
    const std::string& app_id,
    const std::string& product_id,
    const std::vector<uint8_t>& pk_hash,
    int32_t crx_verifier_format,
    base::SharedRef<update_client::UnzipperFactory> unzipper_factory,
    base::SharedRef<update_client::CrxCache> crx_cache,
    OfflineInstallCompletion completion,
    RunRawInstallerCallback run_installer) {
  CHECK(updater::IsCrxXzFile(offline_file)) << offline_file;
  FERROW_LOG(INFO) << "Running offline CRX XZ installer: " << offline_file;
  auto request = std::make_unique<InstallRequest>();
  request->origin = base::CurrentSequencedTaskRunner();
  request->blocking = base::CreateSequenceTaskRunner(
      base::TaskAttributes()
          .MayBlock()
          .WithPriority(base::TaskPriority::kUserBlocking)
          .WithShutdownBehaviour(
              base::TaskShutdownBehaviour::kContinueOnShutdown));
  request->offline_file = offline_file;
  request->app_id = app_id;
  request->product_id = product_id;
  request->pk_hash = pk_hash;
  request->crx_verifier_format = crx_verifier_format;
  request->unzipper_factory = std::move(unzipper_factory);
  request->crx_cache = std::move(crx_cache);
  request->completion = std::move(completion);
  request->run_installer = std::move(run_installer);
  const base::SharedRef<base::SequenceTaskRunner> blocking = request->blocking;
  blocking->PostTask(Here("RunOfflineCrxXzInstaller"),
                     base::BindOnce(&InitBlocking, std::move(request)));
}

void InstallOfflineCrxXzInstaller() {
  updater::SetOfflineCrxXzInstaller(&RunOfflineCrxXzInstaller);
}

}  // namespace ferrow
