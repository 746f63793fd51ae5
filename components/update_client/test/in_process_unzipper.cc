#include "components/update_client/test/in_process_unzipper.h"

#include <cstdlib>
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
  std::vector<Byte> in_buffer(1 << 16);
  std::vector<Byte> out_buffer(1 << 16);
  size_t in_pos = 0;
  size_t in_len = 0;
  bool eof = false;
  bool ok = false;
  while (true) {
    if (in_pos == in_len && !eof) {
      const int read = in.ReadAtCurrentPos(
          reinterpret_cast<char*>(in_buffer.data()),
          static_cast<int>(in_buffer.size()));
      if (read < 0) {
        break;
      }
      eof = read == 0;
      in_pos = 0;
      in_len = static_cast<size_t>(read);
    }
    SizeT out_size = out_buffer.size();
    SizeT in_size = in_len - in_pos;
    ECoderStatus status;
    const SRes result =
        XzUnpacker_Code(&unpacker, out_buffer.data(), &out_size,
                        in_buffer.data() + in_pos, &in_size,
                        eof ? CODER_FINISH_END : CODER_FINISH_ANY, &status);
    in_pos += in_size;
    if (out_size > 0 &&
        out.WriteAtCurrentPos(reinterpret_cast<const char*>(out_buffer.data()),
                              static_cast<int>(out_size)) !=
            static_cast<int>(out_size)) {
      break;
    }
    if (result != SZ_OK) {
      break;
    }
    if (XzUnpacker_IsStreamWasFinished(&unpacker)) {
      ok = true;
      break;
    }
    // Out of input with nothing more coming out: the stream is cut short.
    if (eof && in_size == 0 && out_size == 0) {
      break;
    }
  }
  XzUnpacker_Free(&unpacker);
  return ok;
}

std::unique_ptr<Unzipper> InProcessUnzipperFactory::Create() const {
  return std::make_unique<InProcessUnzipper>();
}

std::unique_ptr<Patcher> InProcessPatcherFactory::Create() const {
  return std::make_unique<InProcessPatcher>();
}

}  // namespace update_client::test
