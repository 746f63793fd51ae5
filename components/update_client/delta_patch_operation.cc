/*
 * Applies a binary patch to a cached package and reports either the path of the new file or an
 * error. Both public functions go through StartDelta, which picks the settings for one patch
 * format and starts a reference-counted operation. Control passes from Start to the cache lookup,
 * then to Patch on a pool sequence, to the patcher, to VerifyAndCleanUp and back to Complete on
 * the starting sequence. Each pending callback holds a reference, which keeps the operation alive
 * with no other owner.
 */
#include "components/update_client/delta_patch_operation.h"

#include <utility>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/current_task_runner.h"
#include "base/task/thread_pool.h"
#include "components/update_client/crx_update_item.h"
#include "components/update_client/update_client_errors.h"
#include "components/update_client/utils.h"

namespace update_client {
namespace {

using PatchFunction = base::OnceCallback<void(base::File old_file,
                                              base::File patch_file,
                                              base::File output_file,
                                              Patcher::PatchCompleteCallback)>;

// kCreateAlways truncates a file left over from an earlier run, so its old bytes cannot trail the
// new ones.
constexpr uint32_t kPuffOutputMode = base::File::kCreateAlways |
                                     base::File::kWrite |
                                     base::File::kExclusiveWrite;
// kCreateNew makes the open fail when the output already exists; the step then ends with the
// status the patcher gives for an invalid file.
constexpr uint32_t kZuccOutputMode =
    base::File::kCreateNew | base::File::kRead | base::File::kWrite |
    base::File::kExclusiveWrite | base::File::kShareDelete |
    base::File::kCanDeleteOnClose;
constexpr uint32_t kInputMode = base::File::kOpenExisting | base::File::kRead;

// One patch run, used once. References are taken and dropped on more than one sequence, hence the
// thread-safe count. Build it on the sequence that should receive the result, because origin_
// captures the current runner.
class DeltaPatchOperation
    : public base::ThreadSafeRefCounted<DeltaPatchOperation> {
 public:
  DeltaPatchOperation(base::SharedRef<CrxCache> crx_cache,
                      EventCallback event_callback,
                      StateCallback state_callback,
                      std::string previous_hash,
                      uint32_t output_mode,
                      std::string expected_hash,
                      int success_status,
                      base::FilePath patch,
                      int event_type,
                      bool foreground,
                      OperationCallback callback)
      : crx_cache_(std::move(crx_cache)),
        event_callback_(std::move(event_callback)),
        state_callback_(std::move(state_callback)),
        previous_hash_(std::move(previous_hash)),
        output_mode_(output_mode),
        expected_hash_(std::move(expected_hash)),
        success_status_(success_status),
        patch_(std::move(patch)),
        event_type_(event_type),
        foreground_(foreground),
        callback_(std::move(callback)),
        origin_(base::CurrentSequencedTaskRunner()) {}

  // Reports kPatching synchronously, even when the path is then refused. A refusal is posted
  // rather than called, so callback_ does not run inside this call.
  void Start(PatchFunction patch_function) {
    patch_function_ = std::move(patch_function);
    state_callback_.Run(ComponentState::kPatching);
    // Patch puts its output beside the input, so an empty path, a bare name or a drive root would
    // place it in a directory that does not belong to this step.
    if (!IsStepInputPath(patch_)) {
      // No patch was downloaded, and no directory of ours holds one: fail
      // without opening, making or deleting any file.
      origin_->PostTask(
          base::Location("Start", __FILE__, __LINE__),
          base::BindOnce(
              &DeltaPatchOperation::Complete,
              base::SharedRef<DeltaPatchOperation>(this),
              OperationResult(CategorizedError{
                  ErrorCategory::kUnpack,
                  static_cast<int32_t>(UnpackerError::kDeltaOperationFailure),
                  0})));
      return;
    }
    crx_cache_->GetByHash(
        previous_hash_,
        base::BindOnce(&DeltaPatchOperation::CacheLookupDone,
                       base::SharedRef<DeltaPatchOperation>(this)));
  }

 private:
  friend class base::ThreadSafeRefCounted<DeltaPatchOperation>;
  ~DeltaPatchOperation() = default;

  static void DeleteFile(const base::FilePath& path) {
    DeleteFileAndEmptyParentDirectory(path);
  }

  void CacheLookupDone(const CrxCacheResult& cached) {
    auto self = base::SharedRef<DeltaPatchOperation>(this);
    const base::Location here("CacheLookupDone", __FILE__, __LINE__);
    if (!cached.ok()) {
      const OperationResult result(CategorizedError{
          ErrorCategory::kUnpack, static_cast<int32_t>(cached.error), 0});
      // Complete is the reply, so the deletion has run before the callback hears of the failure.
      // The patcher is not called on this path; it is destroyed along with patch_function_.
      base::PostTaskAndReplyOnPool(
          here, UpdateClientPoolAttributes(),
          base::BindOnce(&DeltaPatchOperation::DeleteFile, patch_),
          base::BindOnce(&DeltaPatchOperation::Complete, self, result));
      return;
    }
    // A background run yields to other work and does not hold up shutdown, so it may be abandoned
    // then without calling back.
    const base::TaskAttributes attributes =
        foreground_ ? UpdateClientPoolAttributes()
                    : base::TaskAttributes()
                          .WithPriority(base::TaskPriority::kBestEffort)
                          .MayBlock()
                          .WithShutdownBehaviour(
                              base::TaskShutdownBehaviour::kContinueOnShutdown);
    base::CreateSequenceTaskRunner(attributes)->PostTask(
        here, base::BindOnce(&DeltaPatchOperation::Patch, self, cached.path));
  }

  // On the operation's pool sequence.
  void Patch(const base::FilePath& previous) {
    // Kept in a member because VerifyAndCleanUp needs the path after the file object has moved to
    // the patcher.
    output_ = patch_.DirName().Append(kDeltaPatchOutputFileName);
    // None of the three opens is checked here: an invalid file goes on to the patcher, whose
    // status then decides the outcome.
    base::File output(output_, output_mode_);
    // kShareDelete lets the patch be deleted even if this handle is still open when
    // VerifyAndCleanUp runs.
    base::File patch(patch_, kInputMode | base::File::kShareDelete);
    base::File old(previous, kInputMode);
    std::move(patch_function_)
        .Run(std::move(old), std::move(patch), std::move(output),
             base::BindOnce(&DeltaPatchOperation::VerifyAndCleanUp,
                            base::SharedRef<DeltaPatchOperation>(this)));
  }

  // Where the patcher answers, on the operation's pool sequence.
  void VerifyAndCleanUp(int status) {
    // The patch goes on success and failure alike. Only the file is removed here, because its
    // directory also holds the output.
    RetryFileOperation(base::BindRepeating(&base::DeleteFile), patch_, 5,
                       base::Seconds(1));
    OperationResult result(output_);
    // Success differs by format: puff expects 1 and zucc 0. A puff status of 0 gives
    // kDeltaOperationFailure with 0 as the extra code; a zucc status of 1 gives the same error
    // with 1.
    if (status != success_status_) {
      result = CategorizedError{
          ErrorCategory::kUnpack,
          static_cast<int32_t>(UnpackerError::kDeltaOperationFailure), status};
    } else if (!VerifyFileHash256(output_, expected_hash_)) {
      // The patcher reported success, yet the bytes are not the expected ones, so the file must
      // not be handed on.
      result = CategorizedError{
          ErrorCategory::kUnpack,
          static_cast<int32_t>(UnpackerError::kPatchOutputHashMismatch), 0};
    }
    // Comes after the patch is deleted; with the patch still there the directory would not be
    // empty and would stay.
    if (std::holds_alternative<CategorizedError>(result)) {
      DeleteFileAndEmptyParentDirectory(output_);
    }
    origin_->PostTask(
        base::Location("VerifyAndCleanUp", __FILE__, __LINE__),
        base::BindOnce(&DeltaPatchOperation::Complete,
                       base::SharedRef<DeltaPatchOperation>(this), result));
  }

  // Each path through the operation ends here once, as callback_ can run only a single time. The
  // event is recorded first, so it is in place when the caller moves on.
  void Complete(const OperationResult& result) {
    event_callback_.Run(MakeSimpleOperationEvent(result, event_type_));
    std::move(callback_).Run(result);
  }

  const base::SharedRef<CrxCache> crx_cache_;
  EventCallback event_callback_;
  StateCallback state_callback_;
  const std::string previous_hash_;
  const uint32_t output_mode_;
  const std::string expected_hash_;
  const int success_status_;
  const base::FilePath patch_;
  const int event_type_;
  const bool foreground_;
  OperationCallback callback_;
  const base::SharedRef<base::SequenceTaskRunner> origin_;
  // Set in Start and consumed in Patch on another sequence; the task posted in between orders the
  // two accesses, so no lock is needed.
  PatchFunction patch_function_;
  base::FilePath output_;
};

enum class Kind { kPuff, kZucc };

// Wraps the patcher so that both formats fit the one PatchFunction signature. The operation
// outlives the local reference through the callbacks that Start hands out.
base::OnceClosure StartDelta(Kind kind,
                             base::SharedRef<CrxCache> crx_cache,
                             std::unique_ptr<Patcher> patcher,
                             EventCallback event_callback,
                             StateCallback state_callback,
                             const std::string& sha256_previous,
                             const std::string& sha256_out,
                             bool is_foreground,
                             const base::FilePath& input,
                             OperationCallback callback) {
  const bool puff = kind == Kind::kPuff;
  auto operation = base::MakeSharedRef<DeltaPatchOperation>(
      std::move(crx_cache), std::move(event_callback), std::move(state_callback),
      sha256_previous, puff ? kPuffOutputMode : kZuccOutputMode, sha256_out,
      puff ? 1 : 0, input, puff ? kEventPuff : kEventZucc, is_foreground,
      std::move(callback));
  operation->Start(base::BindOnce(
      [](std::unique_ptr<Patcher> patcher, bool puff, bool foreground,
         base::File old_file, base::File patch_file, base::File output_file,
         Patcher::PatchCompleteCallback done) {
        // Taken before the move below, which leaves patcher null. The object itself stays put, so
        // raw remains valid as long as answer exists.
        Patcher* raw = patcher.get();
        // The patcher lives until it has answered.
        auto answer = base::BindOnce(
            [](std::unique_ptr<Patcher>, Patcher::PatchCompleteCallback done,
               int status) { std::move(done).Run(status); },
            std::move(patcher), std::move(done));
        if (puff) {
          raw->PatchPuffPatch(foreground, std::move(old_file),
                              std::move(patch_file), std::move(output_file),
                              std::move(answer));
        } else {
          raw->PatchZucchini(foreground, std::move(old_file),
                             std::move(patch_file), std::move(output_file),
                             std::move(answer));
        }
      },
      std::move(patcher), puff, is_foreground));
  return base::BindOnce([] {});
}

}  // namespace

base::OnceClosure PuffOperation(base::SharedRef<CrxCache> crx_cache,
                                std::unique_ptr<Patcher> patcher,
                                EventCallback event_callback,
                                StateCallback state_callback,
                                const std::string& sha256_previous,
                                const std::string& sha256_out,
                                bool is_foreground,
                                const base::FilePath& input,
                                OperationCallback callback) {
  return StartDelta(Kind::kPuff, std::move(crx_cache), std::move(patcher),
                    std::move(event_callback), std::move(state_callback),
                    sha256_previous, sha256_out, is_foreground, input,
                    std::move(callback));
}

base::OnceClosure ZuccOperation(base::SharedRef<CrxCache> crx_cache,
                                std::unique_ptr<Patcher> patcher,
                                EventCallback event_callback,
                                StateCallback state_callback,
                                const std::string& sha256_previous,
                                const std::string& sha256_out,
                                bool is_foreground,
                                const base::FilePath& input,
                                OperationCallback callback) {
  return StartDelta(Kind::kZucc, std::move(crx_cache), std::move(patcher),
                    std::move(event_callback), std::move(state_callback),
                    sha256_previous, sha256_out, is_foreground, input,
                    std::move(callback));
}

}  // namespace update_client
