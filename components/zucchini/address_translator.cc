/*
 * Converts between file offsets and RVAs through a list of units that Initialize checks, trims,
 * merges and stores in two sorted copies, one by offset and one by RVA. Lookups binary-search the
 * copy they need, which works because Initialize leaves no overlap in either space. An RVA past
 * its unit's file bytes maps to itself plus dangling_offset_base_, the highest file offset end, so
 * the offset alone tells both cases apart. The cached converters keep a pointer into those copies,
 * so the translator must outlive them and must not be initialized again while they are in use.
 */
#include "components/zucchini/address_translator.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace zucchini {

namespace {

// In the units after a successful Initialize, offsets and RVAs stay below
// kOffsetBound, so none of the sums below wrap.
rva_t UnitOffsetToRva(const TranslationUnit& unit, offset_t offset) {
  return unit.rva_begin + (offset - unit.offset_begin);
}

// The RVA must lie inside the unit. With 0x80 file bytes at RVA 0x2000 and a base of 0x680, RVA
// 0x2100 is past the file bytes and gives 0x2780.
offset_t UnitRvaToOffset(const TranslationUnit& unit,
                         rva_t rva,
                         offset_t dangling_base) {
  rva_t delta = rva - unit.rva_begin;
  if (delta < unit.offset_size)
    return unit.offset_begin + delta;
  return rva + dangling_base;
}

}  // namespace

AddressTranslator::AddressTranslator() = default;
AddressTranslator::~AddressTranslator() = default;

AddressTranslator::Status AddressTranslator::Initialize(
    std::vector<TranslationUnit> units) {
  for (TranslationUnit& unit : units) {
    // Each begin is tested before it is subtracted from kOffsetBound, so the size tests can't
    // wrap. Units without RVAs are tested too, since they are dropped only later.
    if (unit.offset_begin > kOffsetBound - 1 ||
        unit.offset_size > kOffsetBound - unit.offset_begin ||
        unit.rva_begin > kOffsetBound - 1 ||
        unit.rva_size > kOffsetBound - unit.rva_begin) {
      return kTranslatorOverflow;
    }
    // File bytes beyond the RVA range have no address, so they are cut. From here on offset_size
    // never exceeds rva_size.
    unit.offset_size = std::min(unit.offset_size, unit.rva_size);
  }
  units.erase(
      std::remove_if(units.begin(), units.end(),
                     [](const TranslationUnit& u) { return u.IsEmpty(); }),
      units.end());
  std::sort(units.begin(), units.end(),
            [](const TranslationUnit& a, const TranslationUnit& b) {
              // The offset fields only bring equal units together.
              return std::tie(a.rva_begin, a.rva_size, a.offset_begin,
                              a.offset_size) < std::tie(b.rva_begin, b.rva_size,
                                                        b.offset_begin,
                                                        b.offset_size);
            });
  units.erase(std::unique(units.begin(), units.end()), units.end());

  if (!units.empty()) {
    size_t slow = 0;
    // Merges in place: slow is the last unit kept, fast the next candidate. The sort guarantees
    // that f.rva_begin is not below s.rva_begin.
    for (size_t fast = 1; fast < units.size(); ++fast) {
      TranslationUnit& s = units[slow];
      const TranslationUnit& f = units[fast];
      bool apart = s.rva_end() < f.rva_begin;
      if (!apart) {
        bool touch = s.rva_end() == f.rva_begin;
        // Overlapping units must share one shift, or an RVA would get two offsets. Units that only
        // touch may differ and stay separate.
        if (f.offset_begin < s.offset_begin ||
            f.offset_begin - s.offset_begin != f.rva_begin - s.rva_begin) {
          if (!touch)
            return kTranslatorBadOverlap;
          apart = true;
        } else if ((f.HasDanglingRva() && f.offset_end() < s.offset_end()) ||
                   (s.HasDanglingRva() && s.offset_end() < f.offset_end())) {
          // Dangling RVAs of one unit are covered or followed by file bytes of the other. A single
          // unit can't describe that, because its file bytes come first.
          if (!touch)
            return kTranslatorBadDanglingOverlap;
          apart = true;
        } else {
          // f may end inside s, so the larger end wins.
          s.rva_size = std::max(s.rva_size, f.rva_end() - s.rva_begin);
          s.offset_size =
              std::max(s.offset_size, f.offset_end() - s.offset_begin);
        }
      }
      if (apart) {
        ++slow;
        units[slow] = f;
      }
    }
    units.resize(slow + 1);
  }

  std::sort(units.begin(), units.end(),
            [](const TranslationUnit& a, const TranslationUnit& b) {
              return a.offset_begin < b.offset_begin;
            });
  for (size_t i = 1; i < units.size(); ++i) {
    // With units in offset order, comparing neighbours finds any overlap.
    if (units[i - 1].offset_end() > units[i].offset_begin)
      return kTranslatorBadOverlap;
  }
  offset_t max_offset_end = 0;
  rva_t max_rva_end = 0;
  for (const TranslationUnit& unit : units) {
    max_offset_end = std::max(max_offset_end, unit.offset_end());
    max_rva_end = std::max(max_rva_end, unit.rva_end());
  }
  // A dangling RVA becomes rva + max_offset_end, so both ends together have to fit below the
  // bound.
  if (max_offset_end > kOffsetBound - 1 ||
      max_rva_end > kOffsetBound - max_offset_end) {
    return kTranslatorOffsetSpaceFull;
  }
  // Members change only after the last check, so a failed call keeps the earlier state.
  units_sorted_by_rva_ = units;
  std::sort(units_sorted_by_rva_.begin(), units_sorted_by_rva_.end(),
            [](const TranslationUnit& a, const TranslationUnit& b) {
              return a.rva_begin < b.rva_begin;
            });
  units_sorted_by_offset_ = std::move(units);
  dangling_offset_base_ = max_offset_end;
  return kTranslatorOk;
}

const TranslationUnit* AddressTranslator::OffsetToUnit(offset_t offset) const {
  auto it = std::upper_bound(units_sorted_by_offset_.begin(),
                             units_sorted_by_offset_.end(), offset,
                             [](offset_t value, const TranslationUnit& unit) {
                               return value < unit.offset_begin;
                             });
  if (it == units_sorted_by_offset_.begin())
    return nullptr;
  --it;
  return offset - it->offset_begin < it->offset_size ? &*it : nullptr;
}

const TranslationUnit* AddressTranslator::RvaToUnit(rva_t rva) const {
  auto it =
      std::upper_bound(units_sorted_by_rva_.begin(), units_sorted_by_rva_.end(),
                       rva, [](rva_t value, const TranslationUnit& unit) {
                         return value < unit.rva_begin;
                       });
  if (it == units_sorted_by_rva_.begin())
    return nullptr;
  // This is the last unit starting at or before rva, so the subtraction can't wrap; the size test
  // refuses an RVA in the gap after it.
  --it;
  return rva - it->rva_begin < it->rva_size ? &*it : nullptr;
}

rva_t AddressTranslator::OffsetToRva(offset_t offset) const {
  if (offset < dangling_offset_base_) {
    const TranslationUnit* unit = OffsetToUnit(offset);
    return unit ? UnitOffsetToRva(*unit, offset) : kInvalidRva;
  }
  rva_t rva = offset - dangling_offset_base_;
  const TranslationUnit* unit = RvaToUnit(rva);
  // An RVA with file bytes already has a real offset. Accepting it here would give it a second one
  // and break the round trip.
  if (unit && unit->HasDanglingRva() &&
      rva - unit->rva_begin >= unit->offset_size) {
    return rva;
  }
  return kInvalidRva;
}

offset_t AddressTranslator::RvaToOffset(rva_t rva) const {
  const TranslationUnit* unit = RvaToUnit(rva);
  if (!unit)
    return kInvalidOffset;
  return UnitRvaToOffset(*unit, rva, dangling_offset_base_);
}

rva_t CachedOffsetToRva::Convert(offset_t offset) {
  // Dangling offsets lie above each unit's offset range, so they bypass the cache.
  if (offset >= translator_.dangling_offset_base())
    return translator_.OffsetToRva(offset);
  if (!cached_ || offset < cached_->offset_begin ||
      offset - cached_->offset_begin >= cached_->offset_size) {
    const TranslationUnit* unit = translator_.OffsetToUnit(offset);
    if (!unit)
      return kInvalidRva;
    cached_ = unit;
  }
  return UnitOffsetToRva(*cached_, offset);
}

bool CachedRvaToOffset::IsValid(rva_t rva) {
  if (rva == kInvalidRva)
    return false;
  if (cached_ && rva >= cached_->rva_begin &&
      rva - cached_->rva_begin < cached_->rva_size) {
    return true;
  }
  const TranslationUnit* unit = translator_.RvaToUnit(rva);
  if (!unit)
    return false;
  // Filling the cache here makes a following Convert of the same RVA a hit.
  cached_ = unit;
  return true;
}

offset_t CachedRvaToOffset::Convert(rva_t rva) {
  // The test uses rva_size, so dangling RVAs hit the cache as well.
  if (!cached_ || rva < cached_->rva_begin ||
      rva - cached_->rva_begin >= cached_->rva_size) {
    const TranslationUnit* unit = translator_.RvaToUnit(rva);
    if (!unit)
      return kInvalidOffset;
    cached_ = unit;
  }
  return UnitRvaToOffset(*cached_, rva, translator_.dangling_offset_base());
}

}  // namespace zucchini
