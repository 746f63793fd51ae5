// The update client's patcher: every puffin or zucchini patch is applied by a
// new patch-worker child of this updater version, over patch.mojom.FilePatcher.
#ifndef BRISEL_UPDATER_OUT_OF_PROCESS_OUT_OF_PROCESS_PATCHER_H_
#define BRISEL_UPDATER_OUT_OF_PROCESS_OUT_OF_PROCESS_PATCHER_H_

#include <memory>

#include "base/files/file.h"
#include "brisel/updater/updater_scope.h"
#include "components/update_client/unzipper.h"

namespace updater {

// The callback receives the patch service's status unchanged (puffin: 1 is
// success; zucchini: 0 is success), or 75071 (no executable for the scope),
// 75073 (the child could not start), 75076 (no pipe from the invitation) or
// 75035 (the worker went before it replied). The operation runs on the
// caller's sequence, which it blocks while the child starts.
class OutOfProcessPatcher : public update_client::Patcher {
 public:
  explicit OutOfProcessPatcher(UpdaterScope scope);
  ~OutOfProcessPatcher() override;

  void PatchPuffPatch(bool foreground,
                      base::File old_file,
                      base::File patch_file,
                      base::File output_file,
                      PatchCompleteCallback callback) override;
  void PatchZucchini(bool foreground,
                     base::File old_file,
                     base::File patch_file,
                     base::File output_file,
                     PatchCompleteCallback callback) override;

 private:
  const UpdaterScope scope_;
};

class OutOfProcessPatcherFactory : public update_client::PatcherFactory {
 public:
  explicit OutOfProcessPatcherFactory(UpdaterScope scope);

  std::unique_ptr<update_client::Patcher> Create() const override;

 private:
  ~OutOfProcessPatcherFactory() override;

  const UpdaterScope scope_;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_OUT_OF_PROCESS_OUT_OF_PROCESS_PATCHER_H_
