/*
 * Does unpacking and patching inside the test process, behind the same Unzipper and Patcher
 * interfaces the update client calls. Each factory hands out a fresh object without state, so one
 * object's operations share nothing through it. Zip extraction runs directly in the caller, while
 * xz decoding and both patch formats run on the thread pool and reply with their result to the
 * sequence that asked.
 */
#include "components/update_client/test/in_process_unzipper.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/files/file.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/current_task_runner.h"
#include "base/task/thread_pool.h"
#include "components/update_client/utils.h"
#include "components/zucchini/zucchini_apply.h"
#include "third_party/lzma_sdk/zembla/xz_file_decoder.h"
#include "third_party/puffin/puffpatch.h"
#include "third_party/zlib/zembla/zip.h"

namespace update_client::test {
namespace {

class InProcessUnzipper : public Unzipper {
 public:
  void Unzip(const base::FilePath& zip_path,
             const base::FilePath& destination,
             UnzipCompleteCallback callback) override {
    // Runs synchronously: the callback has already run when Unzip returns, so the caller must be
    // on a thread that may block on file access and must be ready for re-entry.
    std::move(callback).Run(zip::Unzip(zip_path, destination));
  }

  base::OnceClosure DecodeXz(const base::FilePath& input,
                             const base::FilePath& output,
                             UnzipCompleteCallback callback) override {
    base::PostTaskAndReplyWithResultOnPool(
        FROM_HERE, UpdateClientPoolAttributes(),
        base::BindOnce(&DecodeXzFile, input, output), std::move(callback));
    // The returned cancel closure does nothing. A decode that has been posted carries on, and its
    // callback can still arrive after the cancel.
    return base::BindOnce([] {});
  }
};

class InProcessPatcher : public Patcher {
 public:
  // The unnamed flag is ignored. The three files are moved into the pool task, which then owns the
  // handles; the caller's objects are no longer valid after the call.
  void PatchPuffPatch(bool,
                      base::File old_file,
                      base::File patch_file,
                      base::File output_file,
                      PatchCompleteCallback callback) override {
    base::PostTaskAndReplyWithResultOnPool(
        FROM_HERE, UpdateClientPoolAttributes(),
        base::BindOnce(
            [](base::File old_file, base::File patch_file,
               base::File output_file) {
              return puffin::ApplyPuffPatchFiles(std::move(old_file),
                                                 std::move(patch_file),
                                                 std::move(output_file));
            },
            std::move(old_file), std::move(patch_file), std::move(output_file)),
        std::move(callback));
  }

  void PatchZucchini(bool,
                     base::File old_file,
                     base::File patch_file,
                     base::File output_file,
                     PatchCompleteCallback callback) override {
    base::PostTaskAndReplyWithResultOnPool(
        FROM_HERE, UpdateClientPoolAttributes(),
        base::BindOnce(
            [](base::File old_file, base::File patch_file,
               base::File output_file) {
              // The cast turns the applier's status into the plain int that the patch callback
              // carries, as for puffin patches.
              return static_cast<int>(zucchini::ApplyZucchiniPatchFiles(
                  std::move(old_file), std::move(patch_file),
                  std::move(output_file), /*keep_output=*/true));
            },
            std::move(old_file), std::move(patch_file), std::move(output_file)),
        std::move(callback));
  }
};

}  // namespace

bool DecodeXzFile(const base::FilePath& input, const base::FilePath& output) {
  base::File in(input, base::File::kOpenExisting | base::File::kRead |
                           base::File::kSequentialScan);
  // kCreateNew refuses an existing file, so decoding twice into the same path returns false the
  // second time instead of overwriting the first output.
  base::File out(output, base::File::kCreateNew | base::File::kWrite);
  if (!in.IsValid() || !out.IsValid()) {
    return false;
  }
  return lzma_sdk::DecodeXzFile(in, out);
}

std::unique_ptr<Unzipper> InProcessUnzipperFactory::Create() const {
  return std::make_unique<InProcessUnzipper>();
}

std::unique_ptr<Patcher> InProcessPatcherFactory::Create() const {
  return std::make_unique<InProcessPatcher>();
}

}  // namespace update_client::test
