/*
 * Rewrites the references in a new element whose bytes were copied from an old one. Old targets
 * are collected per pool and projected through the equivalences, then the patch's extra targets
 * are added. Each moved reference takes the pool entry at its predicted key plus a delta from the
 * patch. One delta stream serves all pools, groups and equivalences, so the order of the nested
 * loops is part of the patch format.
 */
#include "components/zucchini/reference_correction.h"

#include <algorithm>
#include <map>
#include <memory>

#include "base/check.h"
#include "base/logging.h"

namespace zucchini {

void PruneEquivalencesByOldOffset(std::vector<Equivalence>* list) {
  std::vector<Equivalence>& eqs = *list;
  // Equal starts: the longest first (a length of 0 counts as the longest),
  // then by new offset, so the order is total.
  std::sort(eqs.begin(), eqs.end(),
            [](const Equivalence& a, const Equivalence& b) {
              if (a.old_offset != b.old_offset)
                return a.old_offset < b.old_offset;
              // Unsigned negation reverses the order of lengths but keeps 0 lowest: length 8 gives
              // 0xFFFFFFF8, which sorts before 0xFFFFFFFB for length 5.
              uint32_t na = 0u - a.length, nb = 0u - b.length;
              if (na != nb)
                return na < nb;
              return a.new_offset < b.new_offset;
            });
  size_t c = 0;
  while (c < eqs.size()) {
    if (eqs[c].length == 0) {
      ++c;
      continue;
    }
    uint64_t end = static_cast<uint64_t>(eqs[c].old_offset) + eqs[c].length;
    size_t n = c + 1;
    bool jumped = false;
    for (; n < eqs.size() && eqs[n].old_offset < end; ++n) {
      // A longer entry takes over from its own start, and the scan resumes there. The entries
      // between can go without losing an old byte: each starts no later than the longer one and is
      // shorter, so the shortened entry and the longer one cover it.
      if (eqs[n].length > eqs[c].length) {
        // This can give 0, since trimmed entries may share a start. After [10, 20), entries at 15
        // of length 7 and at 17 of length 8 both move to 20 with lengths 2 and 5; the first then
        // drops out.
        eqs[c].length = eqs[n].old_offset - eqs[c].old_offset;
        for (size_t k = c + 1; k < n; ++k)
          eqs[k].length = 0;
        c = n;
        jumped = true;
        break;
      }
    }
    if (jumped)
      continue;
    for (size_t k = c + 1; k < n; ++k) {
      // An entry wholly inside loses its full length. One that reaches past moves both offsets by
      // d, so its remaining bytes map as before.
      uint64_t d = std::min<uint64_t>(end - eqs[k].old_offset, eqs[k].length);
      eqs[k].length -= static_cast<offset_t>(d);
      eqs[k].old_offset = static_cast<offset_t>(end);
      eqs[k].new_offset += static_cast<offset_t>(d);
    }
    ++c;
  }
  eqs.erase(std::remove_if(eqs.begin(), eqs.end(),
                           [](const Equivalence& e) { return e.length == 0; }),
            eqs.end());
}

OffsetProjector::OffsetProjector(EquivalenceStream stream,
                                 offset_t old_length,
                                 offset_t new_length)
    : old_length_(old_length), new_length_(new_length) {
  while (std::optional<Equivalence> eq = stream.GetNext())
    equivalences_.push_back(*eq);
  PruneEquivalencesByOldOffset(&equivalences_);
}

offset_t OffsetProjector::ProjectNearest(offset_t offset) const {
  if (offset >= old_length_) {
    offset_t d = offset - old_length_;
    // Keeps the sum below 0x7FFFFFFF. The subtraction needs new_length_ to be no larger than that.
    if (d < 0x7FFFFFFFu - new_length_)
      return new_length_ + d;
    return 0x7FFFFFFE;
  }
  // With an empty list the code below would dereference end().
  CHECK(!equivalences_.empty());
  auto it = std::upper_bound(equivalences_.begin(), equivalences_.end(), offset,
                             [](offset_t value, const Equivalence& e) {
                               return value < e.old_offset;
                             });
  const Equivalence* chosen;
  if (it == equivalences_.begin()) {
    chosen = &*it;
  } else {
    const Equivalence& before = *(it - 1);
    uint64_t before_end =
        static_cast<uint64_t>(before.old_offset) + before.length;
    if (it == equivalences_.end() || offset < before_end) {
      chosen = &before;
    } else {
      uint64_t past_end = offset - before_end;
      uint64_t to_next = it->old_offset - static_cast<uint64_t>(offset);
      // A tie goes to the later entry. Between an entry ending at 20 and one starting at 30,
      // offset 24 uses the first (4 < 6) and 25 the second.
      chosen = past_end < to_next ? &before : &*it;
    }
  }
  int64_t projected = static_cast<int64_t>(chosen->new_offset) +
                      (static_cast<int64_t>(offset) - chosen->old_offset);
  // With length 0 the upper bound would be -1, below the lower one, which std::clamp does not
  // allow.
  if (new_length_ == 0)
    return 0;
  return static_cast<offset_t>(
      std::clamp<int64_t>(projected, 0, static_cast<int64_t>(new_length_) - 1));
}

void OffsetProjector::ProjectAll(std::vector<offset_t>* offsets) const {
  auto cur = equivalences_.begin();
  for (offset_t& offset : *offsets) {
    // The offsets ascend, so `cur` only moves forward. In unsorted input, an offset belonging to
    // an entry already passed would be dropped.
    while (cur != equivalences_.end() &&
           static_cast<uint64_t>(cur->old_offset) + cur->length <= offset) {
      ++cur;
    }
    if (cur == equivalences_.end() || offset < cur->old_offset) {
      offset = kInvalidOffset;
    } else {
      offset = offset - cur->old_offset + cur->new_offset;
    }
  }
  offsets->erase(std::remove(offsets->begin(), offsets->end(), kInvalidOffset),
                 offsets->end());
}

void TargetPool::SortAndUnique() {
  std::sort(targets_.begin(), targets_.end());
  targets_.erase(std::unique(targets_.begin(), targets_.end()), targets_.end());
}

// Each insertion sorts the pool again and may shift keys, so keys are usable only once all targets
// are in.
void TargetPool::InsertTargets(ReferenceReader* reader) {
  while (std::optional<Reference> ref = reader->ReadNext())
    targets_.push_back(ref->target);
  SortAndUnique();
}

void TargetPool::InsertTargets(ExtraTargetStream* stream) {
  while (std::optional<offset_t> target = stream->GetNext())
    targets_.push_back(*target);
  SortAndUnique();
}

void TargetPool::ProjectTargets(const OffsetProjector& projector) {
  projector.ProjectAll(&targets_);
  // Equivalences can swap regions, so ascending old targets may come out unordered.
  std::sort(targets_.begin(), targets_.end());
}

key_t TargetPool::NearestKey(offset_t offset) const {
  // No target has key 0 here; CorrectReferences catches that by comparing the key with size().
  if (targets_.empty())
    return 0;
  auto it = std::lower_bound(targets_.begin(), targets_.end(), offset);
  if (it == targets_.begin())
    return 0;
  if (it == targets_.end())
    return static_cast<key_t>(targets_.size() - 1);
  offset_t lower = *(it - 1);
  if (offset - lower <= *it - offset)
    return static_cast<key_t>(it - 1 - targets_.begin());
  return static_cast<key_t>(it - targets_.begin());
}

// `new_image` must already hold the copied bytes, since a disassembler is made from it. A failure
// during rewriting leaves it partly rewritten.
bool CorrectReferences(ExecutableType exe_type,
                       ByteView old_image,
                       const ElementReader& element,
                       MutableByteView new_image) {
  std::unique_ptr<Disassembler> old_disasm =
      MakeDisassemblerOfType(old_image, exe_type);
  std::unique_ptr<Disassembler> new_disasm =
      old_disasm ? MakeDisassemblerOfType(new_image, exe_type) : nullptr;
  if (!old_disasm || !new_disasm) {
    LOG(ERROR) << "Failed to create Disassembler";
    return false;
  }
  if (old_disasm->image().size() != old_image.size() ||
      new_disasm->image().size() != new_image.size()) {
    LOG(ERROR) << "Disassembler and element size mismatch";
    return false;
  }

  ReferenceDeltaStream deltas = element.GetReferenceDeltaStream();
  // The map is ordered, so pools take their deltas by ascending tag; another order would pair
  // deltas with the wrong references.
  std::map<uint8_t, std::vector<ReferenceGroup>> pools;
  for (const ReferenceGroup& group : old_disasm->GetReferenceGroups())
    pools[group.pool_tag()].push_back(group);

  const offset_t old_length = static_cast<offset_t>(old_image.size());
  const offset_t new_length = static_cast<offset_t>(new_image.size());
  OffsetProjector projector(element.GetEquivalenceStream(), old_length,
                            new_length);
  std::vector<ReferenceGroup> new_groups = new_disasm->GetReferenceGroups();

  for (const auto& [pool_tag, groups] : pools) {
    TargetPool pool;
    for (const ReferenceGroup& group : groups) {
      std::unique_ptr<ReferenceReader> reader =
          group.MakeReader(old_disasm.get(), 0, old_length);
      pool.InsertTargets(reader.get());
    }
    // This must come before the extra targets, which are already offsets in the new element.
    pool.ProjectTargets(projector);
    ExtraTargetStream extra = element.GetExtraTargetStream(pool_tag);
    pool.InsertTargets(&extra);
    if (!extra.Done()) {
      LOG(ERROR) << "Found trailing extra_targets";
      return false;
    }

    for (const ReferenceGroup& group : groups) {
      CHECK(group.type_tag() < new_groups.size());
      std::unique_ptr<ReferenceWriter> writer =
          new_groups[group.type_tag()].MakeWriter(new_disasm.get(), new_image);
      // The projector's list cannot serve here because its overlaps were pruned: an old reference
      // copied to two places has to be corrected in both.
      EquivalenceStream equivalences = element.GetEquivalenceStream();
      while (std::optional<Equivalence> eq = equivalences.GetNext()) {
        std::unique_ptr<ReferenceReader> reader = group.MakeReader(
            old_disasm.get(), eq->old_offset, eq->old_offset + eq->length);
        while (std::optional<Reference> ref = reader->ReadNext()) {
          key_t key = pool.NearestKey(projector.ProjectNearest(ref->target));
          std::optional<int32_t> delta = deltas.GetNext();
          if (!delta) {
            LOG(ERROR) << "Error reading reference_delta";
            return false;
          }
          // Unsigned addition wraps, so key 5 with delta -2 gives 3. A result below 0 becomes a
          // huge key and fails the next check, which TargetAt needs because it does not check its
          // index.
          key += static_cast<uint32_t>(*delta);
          if (key >= pool.size()) {
            LOG(ERROR) << "Invalid reference_delta";
            return false;
          }
          ref->target = pool.TargetAt(key);
          ref->location = ref->location - eq->old_offset + eq->new_offset;
          writer->WriteNext(*ref);
        }
      }
    }
  }
  if (!deltas.Done()) {
    LOG(ERROR) << "Found trailing ref_delta_source";
    return false;
  }
  return true;
}

}  // namespace zucchini
