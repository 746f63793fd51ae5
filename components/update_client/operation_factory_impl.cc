/*
 * Turns each step of an update pipeline into a callback that holds all it needs, so that the
 * pipeline can later run the steps by passing only a file path and a completion callback. Making a
 * step starts no work, but the unzipper or patcher it needs is created at that moment and moved
 * into it. If the configurator has no factory for that service, the caller still gets a step to
 * run, one that reports an event and fails, so a missing service takes the same path as a failed
 * step.
 */
#include "components/update_client/operation_factory_impl.h"

#include <memory>
#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/current_task_runner.h"
#include "components/update_client/action_runner.h"
#include "components/update_client/delta_patch_operation.h"
#include "components/update_client/op_download.h"
#include "components/update_client/op_install.h"
#include "components/update_client/op_space_check.h"
#include "components/update_client/op_xz.h"
#include "components/update_client/unzipper.h"
#include "components/update_client/update_client_errors.h"

namespace update_client {
namespace {

// A step whose service the embedder did not supply: it fails with `error`.
Operation MakeMissingService(EventCallback event_callback,
                             int event_type,
                             CategorizedError error) {
  // The lambda has the shape of a real step: it reports its event, delivers a result and returns a
  // cancel closure. The result is posted, not run in place, so the caller holds the cancel closure
  // before its callback can run.
  return base::BindOnce(
      [](EventCallback event_callback, int event_type, CategorizedError error,
         const base::FilePath&, OperationCallback callback) {
        event_callback.Run(MakeSimpleOperationEvent(error, event_type));
        base::CurrentSequencedTaskRunner()->PostTask(
            FROM_HERE,
            base::BindOnce(std::move(callback), OperationResult(error)));
        // A closure that does nothing, not a null one, so the caller can run it. Running it does
        // not withdraw the failure already posted.
        return base::OnceClosure(base::BindOnce([] {}));
      },
      std::move(event_callback), event_type, error);
}

std::unique_ptr<Unzipper> MakeUnzipper(const PipelineContext& context) {
  base::SharedRef<UnzipperFactory> factory =
      context.config->GetUnzipperFactory();
  // Null tells the caller to make a failing step instead. Each step gets its own unzipper, because
  // the step owns it.
  return factory ? factory->Create() : nullptr;
}

std::unique_ptr<Patcher> MakePatcher(const PipelineContext& context) {
  base::SharedRef<PatcherFactory> factory = context.config->GetPatcherFactory();
  return factory ? factory->Create() : nullptr;
}

CategorizedError UnpackError(UnpackerError code) {
  return {ErrorCategory::kUnpack, static_cast<int32_t>(code), 0};
}

class OperationFactoryImpl : public OperationFactory {
 public:
  Operation MakeSpaceCheck(const ProtocolPipeline& pipeline,
                           const PipelineContext& context) override {
    // Binding copies the pipeline, so the step does not depend on the caller's object staying
    // alive.
    return base::BindOnce(&SpaceCheckOperation, pipeline,
                          context.get_available_space, context.event_callback);
  }

  Operation MakeDownload(const ProtocolOperation& operation,
                         const PipelineContext& context) override {
    return base::BindOnce(&DownloadOperation, context.config, context.app_id,
                          context.is_foreground, operation.urls, operation.size,
                          operation.sha256_out, context.event_callback,
                          context.state_callback,
                          context.download_progress_callback);
  }

  Operation MakeInstall(const ProtocolOperation& operation,
                        const std::optional<InstallParams>& params,
                        const PipelineContext& context) override {
    std::unique_ptr<Unzipper> unzipper = MakeUnzipper(context);
    if (!unzipper) {
      // The failure carries the event type of the install step, so the event shows which step
      // could not run.
      return MakeMissingService(context.event_callback, kEventCrx3,
                                UnpackError(UnpackerError::kUnzipFailed));
    }
    return base::BindOnce(
        &InstallOperation, context.crx_cache, std::move(unzipper),
        context.crx_format, context.app_id, context.config->GetProdId(),
        operation.sha256_in, context.pk_hash, context.installer, params,
        context.is_foreground, context.event_callback, context.state_callback,
        context.install_progress_callback, context.installer_result_callback);
  }

  Operation MakePuff(const ProtocolOperation& operation,
                     const PipelineContext& context) override {
    return MakeDelta(true, operation, context);
  }

  Operation MakeZucc(const ProtocolOperation& operation,
                     const PipelineContext& context) override {
    return MakeDelta(false, operation, context);
  }

  // The operation is unnamed because nothing in it is used: this step works on the file that the
  // step before it hands over.
  Operation MakeXz(const ProtocolOperation&,
                   const PipelineContext& context) override {
    std::unique_ptr<Unzipper> unzipper = MakeUnzipper(context);
    if (!unzipper) {
      return MakeMissingService(context.event_callback, kEventXz,
                                UnpackError(UnpackerError::kXzFailed));
    }
    return base::BindOnce(&XzOperation, std::move(unzipper),
                          context.event_callback, context.state_callback,
                          context.is_foreground);
  }

  Operation MakeRun(const ProtocolOperation& operation,
                    const PipelineContext& context) override {
    return base::BindOnce(&RunActionOperation, context.action_handler,
                          context.installer, operation.path,
                          context.session_id, context.event_callback,
                          context.state_callback);
  }

 private:
  ~OperationFactoryImpl() override = default;

  Operation MakeDelta(bool puff,
                      const ProtocolOperation& operation,
                      const PipelineContext& context) {
    const int event_type = puff ? kEventPuff : kEventZucc;
    std::unique_ptr<Patcher> patcher = MakePatcher(context);
    if (!patcher) {
      return MakeMissingService(
          context.event_callback, event_type,
          UnpackError(UnpackerError::kDeltaPatchProcessFailure));
    }
    // The conditional compiles only while both functions have the same signature, so a parameter
    // added to one must be added to the other. `sha256_previous` identifies the cached package to
    // patch and `sha256_out` the package expected from it.
    return base::BindOnce(puff ? &PuffOperation : &ZuccOperation,
                          context.crx_cache, std::move(patcher),
                          context.event_callback, context.state_callback,
                          operation.sha256_previous, operation.sha256_out,
                          context.is_foreground);
  }
};

}  // namespace

base::SharedRef<OperationFactory> MakeOperationFactory() {
  return base::MakeSharedRef<OperationFactoryImpl>();
}

}  // namespace update_client
