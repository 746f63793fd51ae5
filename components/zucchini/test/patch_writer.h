// A patch writer for tests only: makes valid zucchini patches from an old
// and a new file with a simple matcher (it does not look for small
// patches), and serialises hand-made patch records for the reader tests.
// Its patches use every record type the reader knows: equivalences, extra
// data, raw delta, and, for executable elements, reference deltas and extra
// targets.
#ifndef COMPONENTS_ZUCCHINI_TEST_PATCH_WRITER_H_
#define COMPONENTS_ZUCCHINI_TEST_PATCH_WRITER_H_

#include <stdint.h>

#include <utility>
#include <vector>

#include "components/zucchini/buffer_view.h"
#include "components/zucchini/image_utils.h"
#include "components/zucchini/patch_reader.h"

namespace zucchini::test {

void AppendVarUInt(uint32_t value, std::vector<uint8_t>* out);
void AppendVarInt(int32_t value, std::vector<uint8_t>* out);

// The records of one element exactly as they are stored.
struct ElementRecords {
  PatchElementHeader header{};
  std::vector<uint8_t> src_skip;
  std::vector<uint8_t> dst_skip;
  std::vector<uint8_t> length;
  std::vector<uint8_t> extra_data;
  std::vector<uint8_t> raw_delta_skip;
  std::vector<uint8_t> raw_delta_diff;
  std::vector<uint8_t> reference_delta;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> extra_targets;
};

std::vector<uint8_t> SerializePatch(
    const ZucchiniPatchHeader& header,
    const std::vector<ElementRecords>& elements);

struct ElementSpec {
  offset_t old_offset;
  offset_t old_length;
  offset_t new_offset;
  offset_t new_length;
  ExecutableType exe_type;
};

// Elements for a whole pair: when both files parse as `exe_type`, one
// element over the parsed parts and a NoOp element for what follows in the
// new file; otherwise one NoOp element over both files.
std::vector<ElementSpec> MatchWholeFiles(ByteView old_image,
                                         ByteView new_image,
                                         ExecutableType exe_type);

// Counts of what a written patch holds, for tests that check coverage.
struct PatchStats {
  size_t equivalences = 0;
  size_t extra_data_bytes = 0;
  size_t raw_deltas = 0;
  size_t reference_deltas = 0;
  size_t extra_targets = 0;
};

// The header and element records of the patch WritePatch would write, for
// tests that damage one record before serialising.
ZucchiniPatchHeader MakePatchRecords(ByteView old_image,
                                     ByteView new_image,
                                     const std::vector<ElementSpec>& elements,
                                     std::vector<ElementRecords>* records,
                                     PatchStats* stats = nullptr);

// The three equivalence buffers of `equivalences`, in stream order.
ElementRecords EncodeEquivalences(const std::vector<Equivalence>& equivalences);

// A patch that turns `old_image` into `new_image`; `elements` must tile the
// new image in order.
std::vector<uint8_t> WritePatch(ByteView old_image,
                                ByteView new_image,
                                const std::vector<ElementSpec>& elements,
                                PatchStats* stats = nullptr);

// WritePatch over MatchWholeFiles.
std::vector<uint8_t> WritePatch(ByteView old_image,
                                ByteView new_image,
                                ExecutableType exe_type,
                                PatchStats* stats = nullptr);

}  // namespace zucchini::test

#endif  // COMPONENTS_ZUCCHINI_TEST_PATCH_WRITER_H_
