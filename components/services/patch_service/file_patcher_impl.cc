/*
 * Runs each patch request to its end on the calling sequence: the three files move into the puffin
 * or zucchini library, and the status that comes back goes to the callback before the method
 * returns.
 */
#include "components/services/patch_service/file_patcher_impl.h"

#include <utility>

#include "components/zucchini/zucchini_apply.h"
#include "third_party/puffin/puffpatch.h"

namespace patch {

FilePatcherImpl::FilePatcherImpl() = default;

FilePatcherImpl::~FilePatcherImpl() {
  receiver_.reset();
}

void FilePatcherImpl::PatchFilePuffPatch(base::File old_file,
                                         base::File patch_file,
                                         base::File output_file,
                                         PatchCallback callback) {
  std::move(callback).Run(puffin::ApplyPuffPatchFiles(
      std::move(old_file), std::move(patch_file), std::move(output_file)));
}

void FilePatcherImpl::PatchFileZucchini(base::File old_file,
                                        base::File patch_file,
                                        base::File output_file,
                                        PatchCallback callback) {
  // The status crosses as a plain number. The stub's reply callback CHECKs it against 0 to 10, so
  // a library status above 10 would end this process.
  std::move(callback).Run(
      static_cast<int32_t>(zucchini::ApplyZucchiniPatchFiles(
          std::move(old_file), std::move(patch_file), std::move(output_file),
          /*keep_output=*/false)));
}

}  // namespace patch
