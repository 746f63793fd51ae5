// Applying a zucchini patch: ApplyBuffer builds the new image in memory
// from the old image and a checked PatchReader; ApplyZucchiniPatchFiles
// does the same over three open files, keeping the output only on success.
#ifndef COMPONENTS_ZUCCHINI_ZUCCHINI_APPLY_H_
#define COMPONENTS_ZUCCHINI_ZUCCHINI_APPLY_H_

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "components/zucchini/buffer_view.h"
#include "components/zucchini/image_utils.h"
#include "components/zucchini/patch_reader.h"

namespace zucchini {

// Plain ints at every interface; 1 and 5 are never produced here.
enum ApplyStatus : int {
  kApplyOk = 0,
  kApplyInputFileError = 2,
  kApplyOutputFileError = 3,
  kApplyPatchUnreadable = 4,
  kApplyOldImageMismatch = 6,
  kApplyNewImageMismatch = 7,
  kApplyDiskFull = 8,
  kApplyIoError = 9,
  kApplyElementFailed = 10,
};

// Names used in log lines only.
struct PatchFileNames {
  base::FilePath old_name;
  base::FilePath new_name;
  base::FilePath patch_name;
};

// Builds `new_image`, which must be exactly the header's new_size bytes,
// from `old_image`: kApplyOk, kApplyOldImageMismatch,
// kApplyNewImageMismatch or kApplyElementFailed. The in-memory entry point
// for callers that already hold the bytes.
ApplyStatus ApplyBuffer(ByteView old_image,
                        const PatchReader& patch,
                        MutableByteView new_image);

bool ApplyElement(ExecutableType exe_type,
                  ByteView old_image,
                  const ElementReader& element,
                  MutableByteView new_image);
bool ApplyEquivalenceAndExtraData(ByteView old_image,
                                  const ElementReader& element,
                                  MutableByteView new_image);
bool ApplyRawDelta(const ElementReader& element, MutableByteView new_image);

// Takes over and closes the three files. `new_file` must be open for
// reading, writing and deletion; afterwards it holds exactly the new image
// on success, and is gone otherwise unless `keep_output` is set.
ApplyStatus ApplyZucchiniPatchFiles(base::File old_file,
                                    base::File patch_file,
                                    base::File new_file,
                                    bool keep_output);
ApplyStatus ApplyZucchiniPatchFilesImpl(base::File old_file,
                                        base::File patch_file,
                                        base::File new_file,
                                        const PatchFileNames& names,
                                        bool keep_output);

}  // namespace zucchini

#endif  // COMPONENTS_ZUCCHINI_ZUCCHINI_APPLY_H_
