#include "components/services/unzip/unzipper_impl.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/current_task_runner.h"
#include "base/task/thread_pool.h"
#include "text_encoding_detection/compact_enc_det.h"
#include "text_encoding_detection/encoding.h"
#include "third_party/zlib/zembla/zip_reader.h"

#include "lzma_sdk/7zCrc.h"
#include "lzma_sdk/Xz.h"
#include "lzma_sdk/XzCrc64.h"

namespace unzip {
namespace {

namespace ted = text_encoding_detection;

constexpr size_t kNameBufferSize = 100000;
constexpr size_t kXzInputSize = 65536;
constexpr size_t kXzOutputSize = 262144;

void* XzAlloc(void*, size_t size) {
  return size ? std::malloc(size) : nullptr;
}
void XzFree(void*, void* address) {
  std::free(address);
}
ISzAlloc g_xz_alloc = {XzAlloc, XzFree};

void BuildXzTablesOnce() {
  static const bool built = [] {
    CrcGenerateTable();
    Crc64GenerateTable();
    return true;
  }();
  (void)built;
}

bool DecodeXzFiles(base::File input, base::File output) {
  return DecodeXzFile(input, output);
}

}  // namespace

std::string CodePageForDetectedEncoding(int32_t encoding) {
  switch (encoding) {
    case ted::JAPANESE_SHIFT_JIS:
    case ted::JAPANESE_CP932:
    case ted::RUSSIAN_CP866:
    case ted::KDDI_SHIFT_JIS:
    case ted::DOCOMO_SHIFT_JIS:
    case ted::SOFTBANK_SHIFT_JIS:
      return std::string(
          ted::EncodingName(static_cast<ted::Encoding>(encoding)));
  }
  return std::string();
}

int32_t DetectArchiveEncoding(const base::File& zip_file) {
  zip::ZipReader reader;
  if (!reader.OpenFromHandle(zip_file.GetHandle())) {
    LOG(ERROR) << "Cannot decode ZIP archive from file handle "
               << zip_file.GetHandle();
    return ted::UNKNOWN_ENCODING;
  }
  std::string names;
  names.reserve(kNameBufferSize);
  const size_t capacity = names.capacity();
  while (const zip::ZipEntryInfo* entry = reader.NextEntry()) {
    if (entry->raw_name.size() > capacity - names.size())
      break;
    names += entry->raw_name;
  }
  if (names.empty()) {
    LOG(ERROR) << "Cannot extract filenames from ZIP archive";
    return ted::UNKNOWN_ENCODING;
  }
  int consumed = 0;
  bool reliable = false;
  const ted::Encoding encoding = ted::CompactEncDet::DetectEncoding(
      names.data(), static_cast<int>(names.size()), nullptr, nullptr, nullptr,
      ted::UNKNOWN_ENCODING, ted::kUnknownLanguage, ted::kPlainTextCorpus,
      /*ignore_7bit_mail_encodings=*/true, &consumed, &reliable);
  VLOG(1) << "Detected encoding: " << ted::EncodingName(encoding) << " ("
          << static_cast<int>(encoding) << "), reliable: " << (reliable ? 1 : 0)
          << ", consumed bytes: " << consumed;
  if (encoding == ted::UNKNOWN_ENCODING)
    LOG(ERROR) << "Cannot detect encoding of filenames in ZIP archive";
  return encoding;
}

bool DecodeXzFile(base::File& input, base::File& output) {
  BuildXzTablesOnce();
  std::vector<Byte> in_buffer(kXzInputSize);
  std::vector<Byte> out_buffer(kXzOutputSize);
  CXzUnpacker unpacker;
  XzUnpacker_Construct(&unpacker, &g_xz_alloc);
  XzUnpacker_Init(&unpacker);
  size_t held = 0;
  bool failed = false;
  while (true) {
    const std::optional<size_t> read = input.ReadAtCurrentPos(
        std::span<uint8_t>(in_buffer.data() + held, kXzInputSize - held));
    if (!read) {
      failed = true;
      break;
    }
    held += *read;
    SizeT out_size = kXzOutputSize;
    SizeT in_size = held;
    ECoderStatus status = CODER_STATUS_NOT_SPECIFIED;
    // This SDK's decoder takes no source-finished flag: the end of the
    // input shows as a round that neither consumes nor produces.
    const SRes result =
        XzUnpacker_Code(&unpacker, out_buffer.data(), &out_size,
                        in_buffer.data(), &in_size, CODER_FINISH_ANY, &status);
    if (result != SZ_OK) {
      failed = true;
      break;
    }
    // A round that neither consumes nor produces would repeat forever.
    if (in_size == 0 && out_size == 0)
      break;
    if (out_size > 0 &&
        !output.WriteAtCurrentPosAndCheck(
            std::span<const uint8_t>(out_buffer.data(), out_size))) {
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

UnzipperImpl::UnzipperImpl()
    : runner_(
          base::CreateSequenceTaskRunner(base::TaskAttributes().MayBlock())) {}

UnzipperImpl::~UnzipperImpl() = default;

void UnzipperImpl::DetectEncoding(base::File zip_file,
                                  DetectEncodingCallback callback) {
  std::move(callback).Run(DetectArchiveEncoding(zip_file));
}

void UnzipperImpl::GetExtractedInfo(base::File zip_file,
                                    GetExtractedInfoCallback callback) {
  mojom::ArchiveInfo info;
  zip::ZipReader reader;
  if (!reader.OpenFromHandle(zip_file.GetHandle())) {
    LOG(ERROR) << "Cannot decode ZIP archive from file handle "
               << zip_file.GetHandle();
    std::move(callback).Run(info);
    return;
  }
  int64_t sum = 0;
  bool complete = true;
  while (const zip::ZipEntryInfo* entry = reader.NextEntry()) {
    if (entry->original_size < 0 ||
        entry->original_size > std::numeric_limits<int64_t>::max() - sum) {
      LOG(ERROR) << "ZIP bad size info from file handle "
                 << zip_file.GetHandle();
      complete = false;
      break;
    }
    sum += entry->original_size;
    if (entry->is_encrypted) {
      info.is_encrypted = true;
      if (entry->uses_aes_encryption)
        info.uses_aes_encryption = true;
    }
  }
  info.size_is_valid = complete;
  info.size = static_cast<uint64_t>(sum);
  std::move(callback).Run(info);
}

void UnzipperImpl::DecodeXz(base::File input,
                            base::File output,
                            DecodeXzCallback callback) {
  runner_->PostTaskAndReplyWithResult(
      FROM_HERE,
      base::BindOnce(&DecodeXzFiles, std::move(input), std::move(output)),
      std::move(callback));
}

}  // namespace unzip
