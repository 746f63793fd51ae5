/*
 * Streams an xz file through two fixed buffers. Each round tops up the input, lets the unpacker
 * consume and produce what it can, writes the output and keeps the unconsumed input for the next
 * round. An error, a round without progress or a status that asks for no further round ends the
 * loop.
 */
#include "third_party/lzma_sdk/zembla/xz_file_decoder.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "lzma_sdk/7zCrc.h"
#include "lzma_sdk/Xz.h"
#include "lzma_sdk/XzCrc64.h"

namespace lzma_sdk {
namespace {

constexpr size_t kXzInputSize = 65536;
constexpr size_t kXzOutputSize = 262144;

void* XzAlloc(void*, size_t size) {
  return size ? std::malloc(size) : nullptr;
}
void XzFree(void*, void* address) {
  std::free(address);
}
ISzAlloc g_xz_alloc = {XzAlloc, XzFree};

// Once per process, before the first decode.
void BuildXzTablesOnce() {
  // The initializer of a function-local static runs once even when several threads arrive
  // together, so no caller goes on with half-built tables.
  static const bool built = [] {
    CrcGenerateTable();
    Crc64GenerateTable();
    return true;
  }();
  (void)built;
}

}  // namespace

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
    // New bytes land behind those held over: 1,000 unconsumed bytes leave room for 64,536 more.
    const std::optional<size_t> read = input.ReadAtCurrentPos(
        std::span<uint8_t>(in_buffer.data() + held, kXzInputSize - held));
    if (!read) {
      failed = true;
      break;
    }
    held += *read;
    // Both sizes go in as capacities and come back as bytes produced and consumed, so each round
    // sets them afresh.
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
  // A truncated file leaves the loop without `failed` set; this check tells it from a whole
  // stream, and must come before the unpacker is freed.
  const bool finished = !failed && XzUnpacker_IsStreamWasFinished(&unpacker);
  XzUnpacker_Free(&unpacker);
  return finished;
}

}  // namespace lzma_sdk
