#include "third_party/puffin/puffpatch.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "base/logging.h"
#include "components/zucchini/buffer_view.h"
#include "components/zucchini/patch_reader.h"
#include "components/zucchini/zucchini_apply.h"
#include "third_party/puffin/file_stream.h"
#include "third_party/puffin/memory_stream.h"
#include "third_party/puffin/proto/puffin.pb.h"
#include "third_party/puffin/puff_data.h"
#include "third_party/puffin/puffin_stream.h"
#include "third_party/puffin/scratch_buffer.h"

namespace puffin {

namespace {

constexpr char kMagic[] = "PUF1";
constexpr size_t kMagicLength = 4;
constexpr uint64_t kChunkSize = 1048576;
constexpr size_t kBrotliChunk = 32768;
// A zucchini patch spends a bounded number of record bytes on each byte of
// the new image (a literal, or an equivalence, raw-delta, reference and
// target entry of a few varints), plus fixed headers. A payload that decodes
// to more than this is no patch for the declared image, whatever it holds;
// the bound stops a small brotli stream from expanding without limit.
constexpr uint64_t kPayloadBytesPerNewByte = 16;
constexpr uint64_t kPayloadAllowance = 1048576;
// The declared new image is only a claim, so the payload is also bounded by
// the patch that carries it: a zucchini payload of equivalences, deltas and
// new bytes compresses a few times, not a thousand (a refused patch costs a
// full download, not the update).
constexpr uint64_t kPayloadBytesPerPatchByte = 1024;
// The new image is made of copies of the old image's bytes and of the
// payload's own: more than this many times the old image is no update of
// it.
constexpr uint64_t kNewBytesPerOldByte = 16;

uint32_t ReadBigEndian32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 |
         uint32_t{bytes[2]} << 8 | uint32_t{bytes[3]};
}

void CopyStreamInfo(const metadata::StreamInfo& info,
                    std::vector<BitExtent>* deflates,
                    std::vector<ByteExtent>* puffs,
                    uint64_t* puff_length) {
  for (const auto& extent : info.deflates())
    deflates->push_back({extent.offset(), extent.length()});
  // Puff extents are carried in bits; their byte extents drop the remainder.
  for (const auto& extent : info.puffs())
    puffs->push_back({extent.offset() / 8, extent.length() / 8});
  *puff_length = info.puff_length();
}

int StatusOfZucchini(zucchini::ApplyStatus status) {
  switch (static_cast<int>(status)) {
    case zucchini::kApplyOk:
      return P_OK;
    case zucchini::kApplyInputFileError:
    case zucchini::kApplyPatchUnreadable:
      return P_READ_ERROR;
    case zucchini::kApplyOutputFileError:
    case 5:
      return P_WRITE_ERROR;
    case zucchini::kApplyOldImageMismatch:
      return P_BAD_ZUCC_OLD_IMAGE;
    case zucchini::kApplyNewImageMismatch:
      return P_BAD_ZUCC_NEW_IMAGE;
    case 1:
      return P_UNKNOWN_ERROR;
    default:
      return P_APPLY_ERROR;
  }
}

}  // namespace

bool BrotliDecode(const uint8_t* input,
                  size_t input_size,
                  size_t max_output_size,
                  UniqueStreamPtr output) {
  TEST_AND_RETURN_FALSE(output != nullptr);
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)>
      decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr),
              &BrotliDecoderDestroyInstance);
  TEST_AND_RETURN_FALSE(decoder != nullptr);
  const uint8_t* next_in = input;
  size_t available_in = input_size;
  size_t produced = 0;
  while (true) {
    if (BrotliDecoderIsFinished(decoder.get())) {
      // Bytes after the end of the stream are never consumed; without this
      // the loop would repeat forever.
      TEST_AND_RETURN_FALSE(available_in == 0);
      return true;
    }
    uint8_t chunk[kBrotliChunk] = {};
    uint8_t* next_out = chunk;
    size_t available_out = sizeof(chunk);
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                      &available_out, &next_out, nullptr);
    if (result == BROTLI_DECODER_RESULT_ERROR ||
        result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      return false;
    }
    size_t chunk_size = sizeof(chunk) - available_out;
    TEST_AND_RETURN_FALSE(chunk_size <= max_output_size - produced);
    produced += chunk_size;
    TEST_AND_RETURN_FALSE(output->Write(chunk, chunk_size));
  }
}

bool BrotliDecode(const uint8_t* input,
                  size_t input_size,
                  size_t max_output_size,
                  std::vector<uint8_t>* output) {
  TEST_AND_RETURN_FALSE(output != nullptr);
  return BrotliDecode(input, input_size, max_output_size,
                      MemoryStream::CreateForWrite(output));
}

int PuffPatch(UniqueStreamPtr src,
              UniqueStreamPtr dst,
              const uint8_t* patch,
              size_t patch_length,
              size_t max_cache_size) {
  uint32_t header_size = 0;
  if (!(patch_length >= (kMagicLength + sizeof(header_size)))) {
    VLOG(1) << "patch_length >= (kMagicLength + sizeof(header_size)) failed.";
    return P_BAD_PUFFIN_CORRUPT;
  }
  if (memcmp(patch, kMagic, kMagicLength) != 0)
    return P_BAD_PUFFIN_MAGIC;
  header_size = ReadBigEndian32(patch + kMagicLength);
  size_t header_span_size = patch_length - kMagicLength - sizeof(header_size);
  if (!(header_size <= header_span_size)) {
    VLOG(1) << "header_size <= header_span.size() failed.";
    return P_BAD_PUFFIN_HEADER;
  }
  const uint8_t* header_data = patch + kMagicLength + sizeof(header_size);
  metadata::PatchHeader header;
  if (!header.ParseFromArray(header_data, static_cast<int>(header_size))) {
    VLOG(1) << "header.ParseFromArray(header_span.data(), header_size) failed.";
    return P_BAD_PUFFIN_HEADER;
  }

  std::vector<BitExtent> src_deflates, dst_deflates;
  std::vector<ByteExtent> src_puffs, dst_puffs;
  uint64_t src_puff_size = 0, dst_puff_size = 0;
  CopyStreamInfo(header.src(), &src_deflates, &src_puffs, &src_puff_size);
  CopyStreamInfo(header.dst(), &dst_deflates, &dst_puffs, &dst_puff_size);

  auto puffer = std::make_shared<Puffer>();
  auto huffer = std::make_shared<Huffer>();

  // The puffed old file is read whole; it cannot be larger than the puffs
  // of the old file's bytes justify, which the stream checks.
  auto reader =
      PuffinStream::CreateForPuff(std::move(src), puffer, src_puff_size,
                                  src_deflates, src_puffs, max_cache_size);
  if (!reader) {
    dst->Close();
    return P_READ_ERROR;
  }
  auto writer = PuffinStream::CreateForHuff(
      std::move(dst), huffer, dst_puff_size, dst_deflates, dst_puffs);
  if (!writer) {
    reader->Close();
    return P_WRITE_ERROR;
  }
  if (header.type() != metadata::PatchHeader::ZUCCHINI)
    return P_BAD_PUFFIN_PATCH_TYPE;

  // The header's size is a claim until the puffs behind it have been read,
  // so the old image grows as they are.
  std::unique_ptr<ScratchBuffer> old_image =
      ScratchBuffer::ReadFrom(reader.get(), src_puff_size, kChunkSize);
  if (!old_image) {
    reader->Close();
    writer->Close();
    return P_READ_ERROR;
  }
  reader->Close();

  const uint8_t* patch_start = header_data + header_size;
  size_t patch_size = header_span_size - header_size;
  // The new image must fit the applier's 32-bit sizes, which also keeps the
  // payload bound below finite.
  if (dst_puff_size > UINT32_MAX) {
    VLOG(1) << "dst_puff_size <= UINT32_MAX failed.";
    writer->Close();
    return P_BAD_PUFFIN_HEADER;
  }
  uint64_t max_payload =
      kPayloadAllowance +
      std::min<uint64_t>(kPayloadBytesPerNewByte * dst_puff_size,
                         kPayloadBytesPerPatchByte * patch_size);
  std::vector<uint8_t> zucchini_patch;
  if (!BrotliDecode(
          patch_start, patch_size,
          static_cast<size_t>(std::min<uint64_t>(max_payload, SIZE_MAX)),
          &zucchini_patch)) {
    VLOG(1) << "BrotliDecode(patch_start, patch_size, &zucchini_patch) failed.";
    writer->Close();
    return P_BAD_PUFFIN_CORRUPT;
  }

  std::optional<zucchini::PatchReader> patch_reader =
      zucchini::PatchReader::Create(
          zucchini::ByteView(zucchini_patch.data(), zucchini_patch.size()));
  if (!patch_reader) {
    writer->Close();
    return P_BAD_ZUCC_CORRUPT;
  }
  // The new image must fill the puffed new file exactly; any other size
  // could only fail when written, so refuse it before allocating.
  size_t new_size = patch_reader->header().new_size;
  if (new_size != dst_puff_size) {
    VLOG(1) << "new_size == dst_puff_size failed.";
    writer->Close();
    return P_BAD_ZUCC_CORRUPT;
  }
  // Nor may it claim more than the old image and the payload can make.
  if (new_size > kNewBytesPerOldByte * src_puff_size + zucchini_patch.size()) {
    VLOG(1) << "new_size <= kNewBytesPerOldByte * src_puff_size + "
               "zucchini_patch.size() failed.";
    writer->Close();
    return P_BAD_ZUCC_CORRUPT;
  }
  ScratchBuffer new_image(new_size);
  if (!new_image.data()) {
    writer->Close();
    return P_WRITE_ERROR;
  }
  zucchini::ApplyStatus status = zucchini::ApplyBuffer(
      zucchini::ByteView(old_image->data(), old_image->size()), *patch_reader,
      zucchini::MutableByteView(new_image.data(), new_image.size()));
  int result = StatusOfZucchini(status);
  if (status == zucchini::kApplyOk &&
      !writer->Write(new_image.data(), new_image.size())) {
    result = P_WRITE_ERROR;
  }
  writer->Close();
  return result;
}

int ApplyPuffPatchFiles(base::File input_file,
                        base::File patch_file,
                        base::File output_file) {
  // A failed patch leaves no partial output: the output is marked for
  // deletion up front and kept only on success. Where the mark cannot be
  // set, the output is emptied instead.
  base::File output_handle = output_file.Duplicate();
  bool delete_on_close =
      output_handle.IsValid() && output_handle.DeleteOnClose(true);
  auto finish = [&](int status) {
    if (status == P_OK) {
      if (delete_on_close && !output_handle.DeleteOnClose(false))
        status = P_WRITE_ERROR;
    }
    if (status != P_OK && !delete_on_close && output_handle.IsValid())
      output_handle.SetLength(0);
    return status;
  };

  auto src = std::make_unique<FileStream>(std::move(input_file));
  auto dst = std::make_unique<FileStream>(std::move(output_file));
  auto patch_stream = std::make_unique<FileStream>(std::move(patch_file));
  uint64_t patch_size = 0;
  if (!patch_stream->GetSize(&patch_size)) {
    src->Close();
    dst->Close();
    patch_stream->Close();
    return finish(P_STREAM_ERROR);
  }
  // The stream reads at most 2^31 - 1 bytes at once; refuse larger patches
  // before allocating for them.
  if (patch_size > static_cast<uint64_t>(INT32_MAX)) {
    src->Close();
    dst->Close();
    patch_stream->Close();
    LOG(ERROR) << "Unable to read patch stream";
    return finish(P_READ_ERROR);
  }
  std::vector<uint8_t> patch(patch_size);
  if (!patch_stream->Read(patch.data(), patch.size())) {
    src->Close();
    dst->Close();
    patch_stream->Close();
    LOG(ERROR) << "Unable to read patch stream";
    return finish(P_READ_ERROR);
  }
  patch_stream->Close();
  return finish(PuffPatch(std::move(src), std::move(dst), patch.data(),
                          patch.size(), kDefaultPuffCacheSize));
}

}  // namespace puffin
