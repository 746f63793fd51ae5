// The patch service: applies a puffin or a zucchini patch to three files
// handed over open, and touches no path.
#ifndef COMPONENTS_SERVICES_PATCH_SERVICE_FILE_PATCHER_IMPL_H_
#define COMPONENTS_SERVICES_PATCH_SERVICE_FILE_PATCHER_IMPL_H_

#include "base/files/file.h"
#include "components/services/patch_service/public/mojom/file_patcher.h"
#include "mojo/public/cpp/bindings/receiver.h"

namespace patch {

class FilePatcherImpl : public mojom::FilePatcher {
 public:
  // Unbound; bind with receiver().Bind.
  FilePatcherImpl();
  FilePatcherImpl(const FilePatcherImpl&) = delete;
  FilePatcherImpl& operator=(const FilePatcherImpl&) = delete;
  ~FilePatcherImpl() override;

  // Each runs on the calling sequence and replies once.
  void PatchFilePuffPatch(base::File old_file,
                          base::File patch_file,
                          base::File output_file,
                          PatchCallback callback) override;
  // The output is kept only when the patch applies.
  void PatchFileZucchini(base::File old_file,
                         base::File patch_file,
                         base::File output_file,
                         PatchCallback callback) override;

  mojo::Receiver<mojom::FilePatcher>& receiver() { return receiver_; }

 private:
  mojo::Receiver<mojom::FilePatcher> receiver_{this};
};

}  // namespace patch

#endif  // COMPONENTS_SERVICES_PATCH_SERVICE_FILE_PATCHER_IMPL_H_
