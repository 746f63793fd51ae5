// A puffin patch writer for tests only: puffs both files, diffs the puffed
// forms with the zucchini test writer and frames the result as a brotli
// stream of uncompressed meta-blocks.
#ifndef THIRD_PARTY_PUFFIN_TEST_PUFFIN_PATCH_WRITER_H_
#define THIRD_PARTY_PUFFIN_TEST_PUFFIN_PATCH_WRITER_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "third_party/puffin/byte_stream.h"

namespace puffin::test {

struct PuffedFile {
  std::vector<ByteExtent> puffs;
  std::vector<uint8_t> puffed;
};

// The puff extents and the puffed stream of `file` with the given deflates.
std::optional<PuffedFile> PuffFile(const std::vector<uint8_t>& file,
                                   const std::vector<BitExtent>& deflates);

// A valid brotli stream that stores `data` uncompressed.
std::vector<uint8_t> BrotliStore(const std::vector<uint8_t>& data);

// The header bytes of a patch, before framing.
std::vector<uint8_t> PatchHeaderBytes(
    const std::vector<BitExtent>& src_deflates,
    const PuffedFile& src,
    const std::vector<BitExtent>& dst_deflates,
    const PuffedFile& dst,
    int type = 1);

// "PUF1", the big-endian header size, the header and the payload.
std::vector<uint8_t> FramePatch(const std::vector<uint8_t>& header,
                                const std::vector<uint8_t>& payload);

std::optional<std::vector<uint8_t>> WritePuffinPatch(
    const std::vector<uint8_t>& old_file,
    const std::vector<BitExtent>& old_deflates,
    const std::vector<uint8_t>& new_file,
    const std::vector<BitExtent>& new_deflates);

// The deflate extents of the entries of a zip archive, whole bytes each.
std::vector<BitExtent> ZipDeflates(const std::vector<uint8_t>& zip);

}  // namespace puffin::test

#endif  // THIRD_PARTY_PUFFIN_TEST_PUFFIN_PATCH_WRITER_H_
