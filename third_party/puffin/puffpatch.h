#ifndef THIRD_PARTY_PUFFIN_PUFFPATCH_H_
#define THIRD_PARTY_PUFFIN_PUFFPATCH_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/files/file.h"
#include "third_party/puffin/byte_stream.h"

namespace puffin {

// Statuses of a puffin patch; 1 is success.
enum PuffinStatus : int {
  P_OK = 1,
  P_APPLY_ERROR = 2,
  P_READ_ERROR = 4,
  P_WRITE_ERROR = 6,
  P_BAD_PUFFIN_MAGIC = 7,
  P_BAD_PUFFIN_HEADER = 9,
  P_BAD_PUFFIN_PATCH_TYPE = 10,
  P_BAD_PUFFIN_CORRUPT = 11,
  P_BAD_ZUCC_CORRUPT = 12,
  P_BAD_ZUCC_OLD_IMAGE = 13,
  P_BAD_ZUCC_NEW_IMAGE = 14,
  P_STREAM_ERROR = 20,
  P_UNKNOWN_ERROR = 24,
};

inline constexpr size_t kDefaultPuffCacheSize = 52428800;

// Applies the patch to the old file and writes the new file; takes the three
// files over. On failure the output file is deleted.
int ApplyPuffPatchFiles(base::File input_file,
                        base::File patch_file,
                        base::File output_file);

int PuffPatch(UniqueStreamPtr src,
              UniqueStreamPtr dst,
              const uint8_t* patch,
              size_t patch_length,
              size_t max_cache_size = kDefaultPuffCacheSize);

// Decodes one whole brotli stream; input left after its end, and output
// beyond `max_output_size` bytes, are errors.
bool BrotliDecode(const uint8_t* input,
                  size_t input_size,
                  size_t max_output_size,
                  std::vector<uint8_t>* output);
bool BrotliDecode(const uint8_t* input,
                  size_t input_size,
                  size_t max_output_size,
                  UniqueStreamPtr output);

}  // namespace puffin

#endif  // THIRD_PARTY_PUFFIN_PUFFPATCH_H_
