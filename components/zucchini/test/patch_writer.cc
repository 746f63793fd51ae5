/*
 * Builds patches in memory from an old and a new image. MatchWholeFiles splits the pair into
 * elements, and WriteElement turns each into records: it finds copied runs, cuts references out of
 * them that cannot be carried, then encodes extra data, raw deltas and reference deltas.
 * SerializePatch lays the records out as bytes. The steps depend on each other's order, because
 * raw deltas count positions along the final runs and reference deltas are keys into a target pool
 * that must be complete first.
 */
#include "components/zucchini/test/patch_writer.h"

#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "base/check.h"
#include "components/zucchini/crc32.h"
#include "components/zucchini/disassembler.h"
#include "components/zucchini/reference_correction.h"

namespace zucchini::test {

namespace {

// SeedHash copies this many bytes into a 64-bit integer, so it must not exceed 8.
constexpr size_t kSeed = 8;
// Only every fourth old offset is indexed, while new offsets are tried one by one. A common run of
// 11 bytes or more is sure to contain an indexed seed, and the backward extension regains the
// bytes before it.
constexpr size_t kIndexStep = 4;
// A copied run may carry this many mismatching bytes in a row (a moved
// displacement or address) before it ends.
constexpr size_t kMaxMismatchRun = 8;

// Grows and copies in two steps: GCC 12 misreads vector inserts of raw
// bytes as overflows at -O3.
void AppendBytes(const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
  // With nothing to append, data may be null, which memcpy must not be given.
  if (!size)
    return;
  size_t at = out->size();
  out->resize(at + size);
  memcpy(out->data() + at, data, size);
}

template <class T>
void AppendValue(T value, std::vector<uint8_t>* out) {
  AppendBytes(reinterpret_cast<const uint8_t*>(&value), sizeof(T), out);
}

// Stores a 32-bit byte count and then the bytes, so an empty buffer still takes four bytes.
void AppendBuffer(const std::vector<uint8_t>& buffer,
                  std::vector<uint8_t>* out) {
  AppendValue<uint32_t>(static_cast<uint32_t>(buffer.size()), out);
  AppendBytes(buffer.data(), buffer.size(), out);
}

// Reads kSeed bytes at p, so callers must stop that far before the end of the image.
uint64_t SeedHash(const uint8_t* p) {
  uint64_t h = 0;
  memcpy(&h, p, kSeed);
  return h * 0x9E3779B97F4A7C15ull;
}

// Greedy forward matching of `new_image` against `old_image`; copied runs
// may hold mismatching bytes, which become raw deltas.
std::vector<Equivalence> FindEquivalences(ByteView old_image,
                                          ByteView new_image) {
  std::vector<Equivalence> result;
  if (old_image.size() < kSeed || new_image.size() < kSeed)
    return result;
  std::vector<std::pair<uint64_t, offset_t>> index;
  for (size_t i = 0; i + kSeed <= old_image.size(); i += kIndexStep)
    index.emplace_back(SeedHash(old_image.begin() + i),
                       static_cast<offset_t>(i));
  // Sorted by hash and then by offset, so the search below lands on the lowest old offset with a
  // given hash.
  std::sort(index.begin(), index.end());

  size_t j = 0;
  // End of the last run in the new image. No later run may start before it.
  size_t new_end = 0;
  while (j + kSeed <= new_image.size()) {
    uint64_t h = SeedHash(new_image.begin() + j);
    auto it = std::lower_bound(index.begin(), index.end(),
                               std::make_pair(h, offset_t{0}));
    size_t best_len = 0, best_old = 0, best_new = 0;
    // At most eight old places are tried for a seed, which bounds the work on repetitive data such
    // as long stretches of one byte.
    for (int tries = 0; it != index.end() && it->first == h && tries < 8;
         ++it, ++tries) {
      size_t i = it->second;
      if (memcmp(old_image.begin() + i, new_image.begin() + j, kSeed) != 0)
        continue;
      // Backwards, exactly, not into the previous run.
      size_t back = 0;
      while (back < i && back < j - new_end &&
             old_image[i - back - 1] == new_image[j - back - 1]) {
        ++back;
      }
      // len counts every byte looked at, last_match only up to the last equal one. If four bytes
      // after the seed differ and the next is equal, last_match becomes 13 and the four become raw
      // deltas. Eight differing bytes in a row are tolerated, a ninth ends the run, and differing
      // bytes at its end are dropped.
      size_t len = kSeed, last_match = kSeed;
      while (i + len < old_image.size() && j + len < new_image.size()) {
        if (old_image[i + len] == new_image[j + len]) {
          last_match = ++len;
        } else {
          if (len - last_match >= kMaxMismatchRun)
            break;
          ++len;
        }
      }
      len = last_match + back;
      // On a tie the earlier candidate stays, which is the one with the lower old offset.
      if (len > best_len) {
        best_len = len;
        best_old = i - back;
        best_new = j - back;
      }
    }
    // No run starts here. Unless a later run reaches back over this byte, it goes to the extra
    // data.
    if (best_len == 0) {
      ++j;
      continue;
    }
    result.push_back({static_cast<offset_t>(best_old),
                      static_cast<offset_t>(best_new),
                      static_cast<offset_t>(best_len)});
    // The run ends at least kSeed bytes past j, so the loop advances. Runs therefore come out in
    // rising new-offset order without overlap, as the encoding needs.
    j = best_new + best_len;
    new_end = j;
  }
  return result;
}

// One reference group with its references. Old and new lists are paired by index, so both
// disassemblers must give their groups in the same order.
struct GroupRefs {
  ReferenceGroup group;
  // Sorted by location.
  std::vector<Reference> refs;
};

std::vector<Reference> ReadAll(const ReferenceGroup& group,
                               Disassembler* disassembler) {
  std::vector<Reference> refs;
  std::unique_ptr<ReferenceReader> reader = group.MakeReader(disassembler);
  while (std::optional<Reference> ref = reader->ReadNext())
    refs.push_back(*ref);
  return refs;
}

// Binary search for a reference that starts exactly at location; one that merely covers it does
// not count. refs must be sorted by location.
std::optional<offset_t> FindTarget(const std::vector<Reference>& refs,
                                   offset_t location) {
  auto it = std::lower_bound(
      refs.begin(), refs.end(), location,
      [](const Reference& r, offset_t loc) { return r.location < loc; });
  if (it == refs.end() || it->location != location)
    return std::nullopt;
  return it->target;
}

// Cuts out of the equivalences the bodies of old references that have no
// reference of their family at the moved place in the new element, since
// applying rewrites every reference an equivalence carries.
std::vector<Equivalence> CutUnmatchedReferences(
    const std::vector<Equivalence>& equivalences,
    const std::vector<GroupRefs>& old_refs,
    const std::vector<GroupRefs>& new_refs) {
  std::vector<Equivalence> result;
  for (const Equivalence& eq : equivalences) {
    std::vector<std::pair<offset_t, offset_t>> cuts;  // old [begin, end)
    for (size_t g = 0; g < old_refs.size(); ++g) {
      const std::vector<Reference>& refs = old_refs[g].refs;
      const uint32_t width = old_refs[g].group.width();
      auto it = std::lower_bound(
          refs.begin(), refs.end(), eq.old_offset,
          [](const Reference& r, offset_t loc) { return r.location < loc; });
      for (; it != refs.end() && it->location < eq.old_offset + eq.length;
           ++it) {
        // The place moves with its run: in a run from old 0x100 to new 0x180, a reference at 0x110
        // is looked for at 0x190.
        offset_t new_location = it->location - eq.old_offset + eq.new_offset;
        if (!FindTarget(new_refs[g].refs, new_location))
          cuts.emplace_back(it->location, it->location + width);
      }
    }
    // The cuts were gathered group by group, but the sweep below needs them in order of position.
    std::sort(cuts.begin(), cuts.end());
    offset_t pos = eq.old_offset;
    const offset_t end = eq.old_offset + eq.length;
    // Emits what lies between the cuts. For a run of 20 bytes from old 100 to new 200 with cuts
    // [104, 108) and [118, 122), the pieces are {100, 200, 4} and {108, 208, 10}.
    for (const auto& [cut_begin, cut_end] : cuts) {
      if (cut_begin > pos) {
        result.push_back(
            {pos, pos - eq.old_offset + eq.new_offset, cut_begin - pos});
      }
      // The max keeps overlapping cuts from moving pos back, and the min stops a cut that runs
      // past the end of the run.
      pos = std::max(pos, std::min(cut_end, end));
    }
    if (end > pos)
      result.push_back({pos, pos - eq.old_offset + eq.new_offset, end - pos});
  }
  return result;
}

// Makes all records of one element. Offsets from here on are relative to the element, not to the
// file. stats may be null.
ElementRecords WriteElement(ByteView old_image,
                            ByteView new_image,
                            const ElementSpec& spec,
                            PatchStats* stats) {
  ElementRecords records;
  records.header = {spec.old_offset, spec.old_length,
                    spec.new_offset, spec.new_length,
                    spec.exe_type,   ExecutableTypeVersion(spec.exe_type)};
  ByteView old_e = old_image.sub(spec.old_offset, spec.old_length);
  ByteView new_e = new_image.sub(spec.new_offset, spec.new_length);

  std::vector<Equivalence> equivalences = FindEquivalences(old_e, new_e);

  std::unique_ptr<Disassembler> old_d =
      MakeDisassemblerOfType(old_e, spec.exe_type);
  std::unique_ptr<Disassembler> new_d =
      MakeDisassemblerOfType(new_e, spec.exe_type);
  // The caller must name a type that both parts parse as, with lengths equal to the parsed sizes,
  // as MatchWholeFiles does.
  CHECK(old_d && new_d);
  CHECK(old_d->size() == old_e.size() && new_d->size() == new_e.size());
  std::vector<GroupRefs> old_refs, new_refs;
  for (const ReferenceGroup& group : old_d->GetReferenceGroups())
    old_refs.push_back({group, ReadAll(group, old_d.get())});
  for (const ReferenceGroup& group : new_d->GetReferenceGroups())
    new_refs.push_back({group, ReadAll(group, new_d.get())});
  // This has to come before any encoding: every reference still inside a run now has a counterpart
  // in the new element, which the CHECK on target below relies on.
  equivalences = CutUnmatchedReferences(equivalences, old_refs, new_refs);

  // Equivalences, extra data and raw delta.
  ElementRecords encoded = EncodeEquivalences(equivalences);
  // Only these three buffers are taken over, since the header in encoded was never filled in.
  records.src_skip = std::move(encoded.src_skip);
  records.dst_skip = std::move(encoded.dst_skip);
  records.length = std::move(encoded.length);
  // Raw deltas are placed by copy offset, which counts copied bytes as if all runs lay end to end.
  // For runs of 10 and 20 bytes that differ at byte 3 of the first and byte 5 of the second, the
  // copy offsets are 3 and 15, stored as skips 3 and 11.
  uint64_t copy_base = 0, next_copy = 0;
  offset_t covered_to = 0;
  for (const Equivalence& eq : equivalences) {
    // Bytes between runs, including those cut out above, are stored as they are.
    AppendBytes(new_e.begin() + covered_to, eq.new_offset - covered_to,
                &records.extra_data);
    covered_to = eq.new_offset + eq.length;
    for (offset_t i = 0; i < eq.length; ++i) {
      // The difference wraps modulo 256: old 0xFE and new 0x02 give 0x04, and adding that to 0xFE
      // gives 0x02 again.
      uint8_t diff = static_cast<uint8_t>(new_e[eq.new_offset + i] -
                                          old_e[eq.old_offset + i]);
      if (!diff)
        continue;
      uint64_t copy_offset = copy_base + i;
      AppendVarUInt(static_cast<uint32_t>(copy_offset - next_copy),
                    &records.raw_delta_skip);
      records.raw_delta_diff.push_back(diff);
      next_copy = copy_offset + 1;
    }
    copy_base += eq.length;
  }
  AppendBytes(new_e.begin() + covered_to, new_e.size() - covered_to,
              &records.extra_data);

  // Reference deltas, consumed by the applier in this order: pools by tag,
  // groups in order within a pool, equivalences, references by location.
  EquivalenceStream stream(
      ByteView(records.src_skip.data(), records.src_skip.size()),
      ByteView(records.dst_skip.data(), records.dst_skip.size()),
      ByteView(records.length.data(), records.length.size()));
  OffsetProjector projector(stream, old_d->size(), new_d->size());
  // The map yields the tags in rising order, and pushing g in rising order keeps the groups of a
  // pool in theirs.
  std::map<uint8_t, std::vector<size_t>> pools;
  for (size_t g = 0; g < old_refs.size(); ++g)
    pools[old_refs[g].group.pool_tag()].push_back(g);
  for (const auto& [pool_tag, group_indices] : pools) {
    TargetPool pool;
    for (size_t g : group_indices) {
      std::unique_ptr<ReferenceReader> reader =
          old_refs[g].group.MakeReader(old_d.get());
      pool.InsertTargets(reader.get());
    }
    // Old targets are moved to where they are expected in the new element, so that new targets can
    // be looked up among them.
    pool.ProjectTargets(projector);

    struct Wanted {
      offset_t projected_old_target;
      offset_t new_target;
    };
    // Holds the references in the order in which their deltas are written, so it must not be
    // sorted.
    std::vector<Wanted> wanted;
    for (size_t g : group_indices) {
      for (const Equivalence& eq : equivalences) {
        std::unique_ptr<ReferenceReader> reader = old_refs[g].group.MakeReader(
            old_d.get(), eq.old_offset, eq.old_offset + eq.length);
        while (std::optional<Reference> ref = reader->ReadNext()) {
          offset_t new_location = ref->location - eq.old_offset + eq.new_offset;
          std::optional<offset_t> target =
              FindTarget(new_refs[g].refs, new_location);
          CHECK(target);
          wanted.push_back({projector.ProjectNearest(ref->target), *target});
        }
      }
    }
    // New targets that the projected pool lacks. All are collected before any key is computed,
    // because a key is a position in the pool and each insertion may shift it.
    std::vector<offset_t> extra;
    for (const Wanted& w : wanted) {
      if (!std::binary_search(pool.targets().begin(), pool.targets().end(),
                              w.new_target)) {
        extra.push_back(w.new_target);
      }
    }
    // The skips below are unsigned distances from one past the previous target, so the targets
    // must be rising and distinct. Targets 5 and 9 become skips 5 and 3; a repeated 5 would wrap
    // around.
    std::sort(extra.begin(), extra.end());
    extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
    if (!extra.empty()) {
      std::vector<uint8_t> buffer;
      uint64_t next = 0;
      for (offset_t t : extra) {
        AppendVarUInt(static_cast<uint32_t>(t - next), &buffer);
        next = uint64_t{t} + 1;
      }
      records.extra_targets.emplace_back(pool_tag, std::move(buffer));
      // Reads the stored copy, since buffer has been moved from.
      ExtraTargetStream extra_stream(
          ByteView(records.extra_targets.back().second.data(),
                   records.extra_targets.back().second.size()));
      pool.InsertTargets(&extra_stream);
      if (stats)
        stats->extra_targets += extra.size();
    }
    for (const Wanted& w : wanted) {
      // The delta is the distance in keys from the expected target to the real one. In a pool of
      // 10, 20 and 30, an expected 20 and a real 30 give 2 - 1 = 1, and a correct expectation
      // gives 0.
      key_t from = pool.NearestKey(w.projected_old_target);
      auto it = std::lower_bound(pool.targets().begin(), pool.targets().end(),
                                 w.new_target);
      key_t to = static_cast<key_t>(it - pool.targets().begin());
      AppendVarInt(static_cast<int32_t>(to - from), &records.reference_delta);
    }
    if (stats)
      stats->reference_deltas += wanted.size();
  }
  // The counts are added to, so one PatchStats sums up all elements of a patch.
  if (stats) {
    stats->equivalences += equivalences.size();
    stats->extra_data_bytes += records.extra_data.size();
    stats->raw_deltas += records.raw_delta_diff.size();
  }
  return records;
}

}  // namespace

// Writes seven bits per byte, lowest first, with the top bit set on all but the last. 300 becomes
// 0xAC 0x02, zero is a single zero byte, and the longest value takes five bytes.
void AppendVarUInt(uint32_t value, std::vector<uint8_t>* out) {
  while (value >= 0x80) {
    out->push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<uint8_t>(value));
}

// Folds the sign into the lowest bit so that small negative values stay short: 0, -1, 1, -2 become
// 0, 1, 2, 3. The shift is done unsigned to avoid signed overflow.
void AppendVarInt(int32_t value, std::vector<uint8_t>* out) {
  uint32_t u = static_cast<uint32_t>(value);
  AppendVarUInt((u << 1) ^ (value < 0 ? 0xFFFFFFFFu : 0u), out);
}

// Headers are copied as they lie in memory, and the reader has to take the buffers in just this
// order.
std::vector<uint8_t> SerializePatch(
    const ZucchiniPatchHeader& header,
    const std::vector<ElementRecords>& elements) {
  std::vector<uint8_t> out;
  AppendValue(header, &out);
  AppendValue<uint32_t>(static_cast<uint32_t>(elements.size()), &out);
  for (const ElementRecords& e : elements) {
    AppendValue(e.header, &out);
    AppendBuffer(e.src_skip, &out);
    AppendBuffer(e.dst_skip, &out);
    AppendBuffer(e.length, &out);
    AppendBuffer(e.extra_data, &out);
    AppendBuffer(e.raw_delta_skip, &out);
    AppendBuffer(e.raw_delta_diff, &out);
    AppendBuffer(e.reference_delta, &out);
    AppendValue<uint32_t>(static_cast<uint32_t>(e.extra_targets.size()), &out);
    for (const auto& [tag, buffer] : e.extra_targets) {
      out.push_back(tag);
      AppendBuffer(buffer, &out);
    }
  }
  return out;
}

// An empty new image needs no elements, but any other requires an old image that is not empty.
std::vector<ElementSpec> MatchWholeFiles(ByteView old_image,
                                         ByteView new_image,
                                         ExecutableType exe_type) {
  std::vector<ElementSpec> elements;
  if (new_image.empty())
    return elements;
  CHECK(!old_image.empty());
  std::unique_ptr<Disassembler> old_d =
      MakeDisassemblerOfType(old_image, exe_type);
  std::unique_ptr<Disassembler> new_d =
      MakeDisassemblerOfType(new_image, exe_type);
  if (exe_type == kExeNoOp || !old_d || !new_d) {
    elements.push_back({0, static_cast<offset_t>(old_image.size()), 0,
                        static_cast<offset_t>(new_image.size()), kExeNoOp});
    return elements;
  }
  elements.push_back({0, old_d->size(), 0, new_d->size(), exe_type});
  // Bytes after the parsed part get their own element, matched against the whole old file. With
  // 900 of 1000 bytes parsed, it covers new offset 900 with length 100.
  if (new_d->size() < new_image.size()) {
    elements.push_back(
        {0, static_cast<offset_t>(old_image.size()), new_d->size(),
         static_cast<offset_t>(new_image.size()) - new_d->size(), kExeNoOp});
  }
  return elements;
}

// Replaces what records held. The sizes and checksums in the header cover the whole images, not
// the elements.
ZucchiniPatchHeader MakePatchRecords(ByteView old_image,
                                     ByteView new_image,
                                     const std::vector<ElementSpec>& elements,
                                     std::vector<ElementRecords>* records,
                                     PatchStats* stats) {
  records->clear();
  for (const ElementSpec& spec : elements)
    records->push_back(WriteElement(old_image, new_image, spec, stats));
  return {kPatchMagic,
          kMajorVersion,
          0,
          static_cast<uint32_t>(old_image.size()),
          Crc32(old_image),
          static_cast<uint32_t>(new_image.size()),
          Crc32(new_image)};
}

// Each offset is stored relative to the end of the previous run. Old offsets may go back, so
// src_skip is signed; new ones may not, so dst_skip is unsigned. Runs {100, 0, 50} and {20, 60,
// 10} give src skips 100 and -130 and dst skips 0 and 10.
ElementRecords EncodeEquivalences(
    const std::vector<Equivalence>& equivalences) {
  ElementRecords records;
  uint64_t prev_old_end = 0, prev_new_end = 0;
  for (const Equivalence& eq : equivalences) {
    AppendVarUInt(eq.length, &records.length);
    AppendVarInt(static_cast<int32_t>(static_cast<int64_t>(eq.old_offset) -
                                      static_cast<int64_t>(prev_old_end)),
                 &records.src_skip);
    AppendVarUInt(static_cast<uint32_t>(eq.new_offset - prev_new_end),
                  &records.dst_skip);
    prev_old_end = eq.old_offset + eq.length;
    prev_new_end = eq.new_offset + eq.length;
  }
  return records;
}

std::vector<uint8_t> WritePatch(ByteView old_image,
                                ByteView new_image,
                                const std::vector<ElementSpec>& elements,
                                PatchStats* stats) {
  std::vector<ElementRecords> records;
  ZucchiniPatchHeader header =
      MakePatchRecords(old_image, new_image, elements, &records, stats);
  return SerializePatch(header, records);
}

std::vector<uint8_t> WritePatch(ByteView old_image,
                                ByteView new_image,
                                ExecutableType exe_type,
                                PatchStats* stats) {
  return WritePatch(old_image, new_image,
                    MatchWholeFiles(old_image, new_image, exe_type), stats);
}

}  // namespace zucchini::test
