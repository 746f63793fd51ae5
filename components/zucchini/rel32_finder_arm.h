// The ARM32 (ARM and Thumb-2 modes) and AArch64 branch scanners of the
// relative-reference finder framework.
#ifndef COMPONENTS_ZUCCHINI_REL32_FINDER_ARM_H_
#define COMPONENTS_ZUCCHINI_REL32_FINDER_ARM_H_

#include <optional>

#include "components/zucchini/arm_utils.h"
#include "components/zucchini/rel32_finder.h"

namespace zucchini {

class Rel32FinderArm : public Rel32Finder {
 public:
  struct Result {
    offset_t location = kInvalidOffset;
    rva_t target_rva = kInvalidRva;
    ArmBranchKind kind = kArmBranchNone;
  };

  using Rel32Finder::Rel32Finder;

  const Result& GetRel32() const { return rel32_; }

 protected:
  // Records a candidate when `Kind` decodes `code` at `p`.
  template <class Kind>
  bool TryKind(const uint8_t* p, uint32_t code);

  Result rel32_;
};

class Rel32FinderArm32 : public Rel32FinderArm {
 public:
  enum class Mode { kArm, kThumb2 };

  Rel32FinderArm32(ByteView image,
                   const AddressTranslator& translator,
                   Mode mode);

 private:
  std::optional<NextIterators> Scan(ByteView region) override;

  Mode mode_;
};

class Rel32FinderArm64 : public Rel32FinderArm {
 public:
  using Rel32FinderArm::Rel32FinderArm;

 private:
  std::optional<NextIterators> Scan(ByteView region) override;
};

}  // namespace zucchini

#endif  // COMPONENTS_ZUCCHINI_REL32_FINDER_ARM_H_
