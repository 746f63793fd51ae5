// Reference correction: after an element's bytes have been copied, every
// reference the equivalences moved is rewritten to its corrected target.
// Targets live in sorted pools; the patch carries, per reference, the
// difference between the key of the projected old target and the key of
// the new one.
#ifndef COMPONENTS_ZUCCHINI_REFERENCE_CORRECTION_H_
#define COMPONENTS_ZUCCHINI_REFERENCE_CORRECTION_H_

#include <stddef.h>

#include <vector>

#include "components/zucchini/buffer_view.h"
#include "components/zucchini/disassembler.h"
#include "components/zucchini/image_utils.h"
#include "components/zucchini/patch_reader.h"

namespace zucchini {

// Maps old-element offsets to new-element offsets through the pruned,
// non-overlapping equivalences sorted by old offset.
class OffsetProjector {
 public:
  OffsetProjector(EquivalenceStream equivalences,
                  offset_t old_length,
                  offset_t new_length);

  offset_t ProjectNearest(offset_t offset) const;
  // Projects a sorted sequence in place; offsets outside every
  // equivalence are dropped.
  void ProjectAll(std::vector<offset_t>* offsets) const;

  const std::vector<Equivalence>& equivalences() const { return equivalences_; }

 private:
  std::vector<Equivalence> equivalences_;
  offset_t old_length_;
  offset_t new_length_;
};

// Sorts `equivalences` and removes their old-side overlaps.
void PruneEquivalencesByOldOffset(std::vector<Equivalence>* equivalences);

// Sorted distinct target offsets of the new element; a target's key is its
// index.
class TargetPool {
 public:
  TargetPool() = default;

  void InsertTargets(ReferenceReader* reader);
  void InsertTargets(ExtraTargetStream* stream);
  void ProjectTargets(const OffsetProjector& projector);

  key_t NearestKey(offset_t offset) const;
  offset_t TargetAt(key_t key) const { return targets_[key]; }
  size_t size() const { return targets_.size(); }
  const std::vector<offset_t>& targets() const { return targets_; }

 private:
  void SortAndUnique();

  std::vector<offset_t> targets_;
};

// Rewrites the references of `new_image` (one element) from the old
// element and the element's patch data; logs the reason on failure.
bool CorrectReferences(ExecutableType exe_type,
                       ByteView old_image,
                       const ElementReader& element,
                       MutableByteView new_image);

}  // namespace zucchini

#endif  // COMPONENTS_ZUCCHINI_REFERENCE_CORRECTION_H_
