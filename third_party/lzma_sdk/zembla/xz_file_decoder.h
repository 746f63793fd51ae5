// The xz decoding loop over open files: the LZMA SDK's xz unpacker streamed
// through fixed buffers of 64 KiB in and 256 KiB out.
#ifndef THIRD_PARTY_LZMA_SDK_ZEMBLA_XZ_FILE_DECODER_H_
#define THIRD_PARTY_LZMA_SDK_ZEMBLA_XZ_FILE_DECODER_H_

#include "base/files/file.h"

namespace lzma_sdk {

// Decodes `input` from its current position into `output` at its current
// position. True only when a whole xz stream was decoded; the output keeps
// what was written either way.
bool DecodeXzFile(base::File& input, base::File& output);

}  // namespace lzma_sdk

#endif  // THIRD_PARTY_LZMA_SDK_ZEMBLA_XZ_FILE_DECODER_H_
