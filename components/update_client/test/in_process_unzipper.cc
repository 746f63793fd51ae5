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
#include "third_party/puffin/puffpatch.h"
#include "third_party/zlib/zembla/zip.h"

#include "lzma_sdk/7zCrc.h"
#include "lzma_sdk/Xz.h"
#include "lzma_sdk/XzCrc64.h"

namespace update_client::test {
namespace {

void* Alloc(void*, size_t size) {
  return size ? std::malloc(size) : nullptr;
}
void Free(void*, void* address) {
  std::free(address);
}
ISzAlloc g_alloc = {Alloc, Free};

class InProcessUnzipper : public Unzipper {
 public:
  void Unzip(const base::FilePath& zip_path,
             const base::FilePath& destination,
             UnzipCompleteCallback callback) override {
    std::move(callback).Run(zip::Unzip(zip_path, destination));
  }

  base::OnceClosure DecodeXz(const base::FilePath& input,
                             const base::FilePath& output,
                             UnzipCompleteCallback callback) override {
    base::PostTaskAndReplyWithResultOnPool(
        FROM_HERE, UpdateClientPoolAttributes(),
        base::BindOnce(&DecodeXzFile, input, output), std::move(callback));
    return base::BindOnce([] {});
  }
};

class InProcessPatcher : public Patcher {
 public:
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
  constexpr size_t kInputSize = 65536;
  constexpr size_t kOutputSize = 262144;
  base::File in(input, base::File::kOpenExisting | base::File::kRead |
                           base::File::kSequentialScan);
  base::File out(output, base::File::kCreateNew | base::File::kWrite);
  if (!in.IsValid() || !out.IsValid()) {
    return false;
  }
  CrcGenerateTable();
  Crc64GenerateTable();
  CXzUnpacker unpacker;
  XzUnpacker_Construct(&unpacker, &g_alloc);
  std::vector<Byte> in_buffer(kInputSize);
  std::vector<Byte> out_buffer(kOutputSize);
  size_t held = 0;
  bool failed = false;
  while (true) {
    const std::optional<size_t> read = in.ReadAtCurrentPos(
        std::span<uint8_t>(in_buffer.data() + held, kInputSize - held));
    if (!read) {
      failed = true;
      break;
    }
    held += *read;
    SizeT out_size = kOutputSize;
    SizeT in_size = held;
    ECoderStatus status;
    const SRes result =
        XzUnpacker_Code(&unpacker, out_buffer.data(), &out_size,
                        in_buffer.data(), &in_size, CODER_FINISH_ANY, &status);
    if (result != SZ_OK) {
      failed = true;
      break;
    }
    // A round that neither consumes nor produces would repeat forever: a
    // damaged chunk can leave the decoder waiting for bytes that are not
    // there, with a full buffer or after the input's end alike.
    if (in_size == 0 && out_size == 0) {
      break;
    }
    if (out_size > 0 && !out.WriteAtCurrentPosAndCheck(std::span<const uint8_t>(
                            out_buffer.data(), out_size))) {
      failed = true;
      break;
    }
    std::memmove(in_buffer.data(), in_buffer.data() + in_size, held - in_size);
    held -= in_size;
    if (status != CODER_STATUS_NOT_FINISHED &&
        status != CODER_STATUS_NEEDS_MORE_INPUT) {
      break;
    }
  }
  const bool finished = !failed && XzUnpacker_IsStreamWasFinished(&unpacker);
  XzUnpacker_Free(&unpacker);
  return finished;
}

std::unique_ptr<Unzipper> InProcessUnzipperFactory::Create() const {
  return std::make_unique<InProcessUnzipper>();
}

std::unique_ptr<Patcher> InProcessPatcherFactory::Create() const {
  return std::make_unique<InProcessPatcher>();
}

}  // namespace update_client::test
