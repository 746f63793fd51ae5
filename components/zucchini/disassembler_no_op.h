// The disassembler of plain-data elements: no references at all.
#ifndef COMPONENTS_ZUCCHINI_DISASSEMBLER_NO_OP_H_
#define COMPONENTS_ZUCCHINI_DISASSEMBLER_NO_OP_H_

#include <memory>
#include <string>
#include <vector>

#include "components/zucchini/disassembler.h"

namespace zucchini {

// Parse cannot fail here, so even a one-byte image gives a usable disassembler, and the empty
// group list means callers get no readers or writers from it.
class DisassemblerNoOp : public Disassembler {
 public:
  static std::unique_ptr<Disassembler> Create();

  DisassemblerNoOp() = default;
  ~DisassemblerNoOp() override;

  ExecutableType GetExeType() const override { return kExeNoOp; }
  std::string GetExeTypeName() const override { return "(Unknown)"; }
  std::vector<ReferenceGroup> GetReferenceGroups() const override { return {}; }
  // Keeps the view without reading a byte, so empty input passes too.
  bool Parse(ByteView image) override;
};

}  // namespace zucchini

#endif  // COMPONENTS_ZUCCHINI_DISASSEMBLER_NO_OP_H_
