/*
 * Unpacks a package, files it in the cache, runs the application's installer and reports the
 * outcome. Control moves between pool threads, which do the file work, and the sequence
 * InstallOperation was called on, which runs the callbacks: Unpack, PutAndInstall, Install,
 * InstallComplete. One reference-counted InstallState travels through the bound callbacks and
 * keeps the inputs alive until the last of them is gone. A failed unpacking goes through
 * DropUnverified and then takes the same road to InstallComplete, so it is reported like any other
 * result.
 */
#include "components/update_client/op_install.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/current_task_runner.h"
#include "base/task/thread_pool.h"
#include "components/update_client/crx_update_item.h"
#include "components/update_client/unpacker.h"
#include "components/update_client/update_client_errors.h"
#include "components/update_client/utils.h"

namespace update_client {
namespace {

// Limits for deleting the unpack directory, handed to RetryFileOperation together with the pause
// below.
constexpr int kTries = 5;
constexpr base::TimeDelta kPause = base::Seconds(1);

// Takes the line from the caller, as __LINE__ written here would give the same number for each
// task.
base::Location Here(const char* function, int line) {
  return base::Location(function, __FILE__, line);
}

// What the steps after the cache share; lives until the step completes.
struct InstallState : public base::ThreadSafeRefCounted<InstallState> {
  base::SharedRef<CrxCache> crx_cache;
  std::string sha256_in;
  // Moved out when unpacking starts, so it is null in the later steps.
  std::unique_ptr<Unzipper> unzipper;
  VerifierFormat crx_format;
  std::string app_id;
  std::string product_id;
  std::vector<uint8_t> pk_hash;
  base::SharedRef<CrxInstaller> installer;
  // Empty when the installer is to get no parameters; Install then passes it a null pointer.
  std::optional<InstallParams> install_params;
  bool is_foreground;
  EventCallback event_callback;
  InstallProgressCallback install_progress_callback;
  InstallerResultCallback installer_result_callback;
  base::FilePath input;
  // Can run once: InstallComplete moves it out.
  OperationCallback callback;
  // The sequence InstallOperation was called on. Callbacks that may arrive on other threads post
  // back to it before they touch the reporting callbacks or install_done, which is why that flag
  // needs no lock.
  base::SharedRef<base::SequenceTaskRunner> main;
  // Set when the installer has completed: later progress is dropped.
  bool install_done = false;

 private:
  friend class base::ThreadSafeRefCounted<InstallState>;
  // Private, so that the state is deleted by its last reference and cannot be put on the stack.
  ~InstallState() = default;
};

// Reports in a fixed order: the event at once, the installer's result in a posted task, and the
// step's own callback in a further task after that. Success answers with the input path as it came
// in, even when the file itself was deleted because the cache did not take it.
void InstallComplete(base::SharedRef<InstallState> state,
                     const CrxInstaller::Result& result) {
  state->event_callback.Run(
      MakeSimpleOperationEvent(result.result, kEventCrx3));
  base::CurrentSequencedTaskRunner()->PostTask(
      Here("InstallComplete", __LINE__),
      base::BindOnce(
          [](base::SharedRef<InstallState> state, CrxInstaller::Result result) {
            state->installer_result_callback.Run(result);
            const OperationResult outcome =
                result.result.category != ErrorCategory::kNone
                    ? OperationResult(result.result)
                    : OperationResult(state->input);
            base::CurrentSequencedTaskRunner()->PostTask(
                Here("InstallComplete", __LINE__),
                base::BindOnce(std::move(state->callback), outcome));
          },
          state, result));
}

void Install(base::SharedRef<InstallState> state,
             const Unpacker::Result& unpacked) {
  // The failure is dressed up as an installer result, so the event and the installer callback are
  // still sent although the installer does not run.
  if (unpacked.error != UnpackerError::kNone) {
    CrxInstaller::Result result(CategorizedError{
        ErrorCategory::kUnpack, static_cast<int32_t>(unpacked.error),
        unpacked.extended_error});
    InstallComplete(state, result);
    return;
  }
  // The installer may call this from its own thread. The flag is tested when the task runs on the
  // main sequence, not when it is posted, so a report already queued behind the completion is
  // dropped too.
  auto progress = base::BindRepeating(
      [](base::SharedRef<InstallState> state, int percent) {
        state->main->PostTask(
            Here("Install", __LINE__),
            base::BindOnce(
                [](base::SharedRef<InstallState> state, int percent) {
                  if (!state->install_done) {
                    state->install_progress_callback.Run(percent);
                  }
                },
                state, percent));
      },
      state);
  auto done = base::BindOnce(
      [](base::SharedRef<InstallState> state, base::FilePath unpack_path,
         const CrxInstaller::Result& result) {
        state->main->PostTask(
            Here("Install", __LINE__),
            base::BindOnce(
                [](base::SharedRef<InstallState> state,
                   base::FilePath unpack_path, CrxInstaller::Result result) {
                  // Set before the deletion is posted, so progress that arrives while the
                  // directory is being removed no longer reaches the observer.
                  state->install_done = true;
                  // The directory goes before the result is reported, so whoever gets the result
                  // finds it already removed. How the deletion went is not looked at: leftover
                  // files do not turn a good install into a failure.
                  base::PostTaskAndReplyOnPool(
                      Here("operator()", __LINE__),
                      UpdateClientPoolAttributes(),
                      base::BindOnce(
                          [](const base::FilePath& dir) {
                            RetryFileOperation(
                                base::BindRepeating(
                                    &base::DeletePathRecursively),
                                dir, kTries, kPause);
                          },
                          unpack_path),
                      base::BindOnce(&InstallComplete, state, result));
                },
                state, unpack_path, result));
      },
      state, unpacked.unpack_path);
  // The installer runs on the pool, as it may block for long. It gets its own copy of the
  // parameters, and the unpacked files must stay in place until it calls done.
  base::PostTaskOnPool(
      Here("Install", __LINE__), UpdateClientPoolAttributes(),
      base::BindOnce(
          [](base::SharedRef<CrxInstaller> installer, base::FilePath path,
             std::string public_key, std::optional<InstallParams> params,
             CrxInstaller::ProgressCallback progress,
             CrxInstaller::Callback done) {
            installer->Install(
                path, public_key,
                params ? std::make_unique<InstallParams>(*params) : nullptr,
                std::move(progress), std::move(done));
          },
          state->installer, unpacked.unpack_path, unpacked.public_key,
          state->install_params, std::move(progress), std::move(done)));
}

// The download's directory goes with it once empty: nothing else would
// remove it when the updater removes itself after a failed install.
void DeleteInput(const base::FilePath& file) {
  DeleteFileAndEmptyParentDirectory(file);
}

// A package that failed its unpacking (its verification included) leaves:
// the download is deleted and, when the package is the application's entry
// in the cache (found there by its hash), the entry goes too, so the cache
// holds only packages that passed.
void DropUnverified(base::SharedRef<InstallState> state,
                    const Unpacker::Result& unpacked) {
  // Brought into the form that the cache's hashes are compared in. Without a usable hash nothing
  // can match, and just the input file is deleted.
  const std::optional<std::string> hash = NormalizeCrxHash(state->sha256_in);
  state->crx_cache->ListHashesByAppId(base::BindOnce(
      [](base::SharedRef<InstallState> state, std::optional<std::string> hash,
         Unpacker::Result unpacked,
         const std::multimap<std::string, std::string>& cached) {
        // The cache matches application ids without regard to case, so
        // the entry is looked for the same way.
        bool listed = false;
        for (const auto& [app_id, cached_hash] : cached) {
          // Both the hash and the application must match. If the cache holds hash A for this
          // application and the failed package has hash B, the entry is an earlier package and has
          // to stay.
          listed = listed || (hash && cached_hash == *hash &&
                              AppIdsMatch(app_id, state->app_id));
        }
        // Install is called with the failed result, so it goes straight to its error branch and
        // reports; no installer is started.
        auto delete_input = base::BindOnce(
            [](base::SharedRef<InstallState> state, Unpacker::Result unpacked) {
              base::PostTaskAndReplyOnPool(
                  Here("operator()", __LINE__), UpdateClientPoolAttributes(),
                  base::BindOnce(&DeleteInput, state->input),
                  base::BindOnce(&Install, state, unpacked));
            },
            state, unpacked);
        if (listed) {
          // RemoveAll works by application, not by hash, which is why the match above is needed
          // first. The input is deleted after the entry is gone, so the entry is not left pointing
          // to a missing file.
          state->crx_cache->RemoveAll(state->app_id, std::move(delete_input));
        } else {
          std::move(delete_input).Run();
        }
      },
      state, hash, unpacked));
}

// The package is kept in the cache only once it has passed its unpacking;
// a package the cache did not take is deleted before the install.
void PutAndInstall(base::SharedRef<InstallState> state,
                   const Unpacker::Result& unpacked) {
  if (unpacked.error != UnpackerError::kNone) {
    DropUnverified(state, unpacked);
    return;
  }
  // Installing waits for the cache's answer, because the file must not be deleted while the cache
  // may still be reading it. A refusal by the cache does not fail the install: the files are
  // already unpacked.
  state->crx_cache->Put(
      state->input, state->app_id, state->sha256_in,
      base::BindOnce(
          [](base::SharedRef<InstallState> state, Unpacker::Result unpacked,
             const CrxCacheResult& cached) {
            if (cached.ok()) {
              Install(state, unpacked);
              return;
            }
            base::PostTaskAndReplyOnPool(
                Here("operator()", __LINE__), UpdateClientPoolAttributes(),
                base::BindOnce(&DeleteInput, state->input),
                base::BindOnce(&Install, state, unpacked));
          },
          state, unpacked));
}

// Starts the unpacker on a pool sequence, since reading and checking a package would block the
// caller. Its result is posted back to the main sequence, where the cache is used.
void Unpack(base::SharedRef<InstallState> state) {
  base::SharedRef<base::SequenceTaskRunner> pool =
      base::CreateSequenceTaskRunner(UpdateClientPoolAttributes());
  pool->PostTask(
      Here("Unpack", __LINE__),
      base::BindOnce(
          [](base::SharedRef<InstallState> state) {
            Unpacker::StartUnpack(
                state->app_id, state->product_id, state->pk_hash, state->input,
                std::move(state->unzipper), state->crx_format,
                state->is_foreground,
                base::BindOnce(
                    [](base::SharedRef<InstallState> state,
                       const Unpacker::Result& result) {
                      state->main->PostTask(
                          Here("Unpack", __LINE__),
                          base::BindOnce(&PutAndInstall, state, result));
                    },
                    state));
          },
          state));
}

}  // namespace

// Copies or moves its arguments into the shared state and returns at once; the outcome comes
// through the callback. It has to be called on a sequence that runs tasks, because the callbacks
// are posted there.
base::OnceClosure InstallOperation(
    base::SharedRef<CrxCache> crx_cache,
    std::unique_ptr<Unzipper> unzipper,
    VerifierFormat crx_format,
    const std::string& app_id,
    const std::string& product_id,
    const std::string& sha256_in,
    const std::vector<uint8_t>& pk_hash,
    base::SharedRef<CrxInstaller> installer,
    std::optional<InstallParams> install_params,
    bool is_foreground,
    EventCallback event_callback,
    StateCallback state_callback,
    InstallProgressCallback install_progress_callback,
    InstallerResultCallback installer_result_callback,
    const base::FilePath& input,
    OperationCallback callback) {
  state_callback.Run(ComponentState::kUpdating);
  auto state = base::MakeSharedRef<InstallState>();
  state->unzipper = std::move(unzipper);
  state->crx_format = crx_format;
  state->app_id = app_id;
  state->product_id = product_id;
  state->pk_hash = pk_hash;
  state->installer = std::move(installer);
  state->install_params = std::move(install_params);
  state->is_foreground = is_foreground;
  state->event_callback = std::move(event_callback);
  state->install_progress_callback = std::move(install_progress_callback);
  state->installer_result_callback = std::move(installer_result_callback);
  state->input = input;
  state->callback = std::move(callback);
  state->main = base::CurrentSequencedTaskRunner();
  state->crx_cache = std::move(crx_cache);
  state->sha256_in = sha256_in;
  // Comes after the last assignment: from here on a pool thread reads the state.
  Unpack(state);
  // The caller expects a cancel action, so it gets one that does nothing.
  return base::BindOnce([] {});
}

}  // namespace update_client
