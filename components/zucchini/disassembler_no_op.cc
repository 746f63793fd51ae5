/*
 * Takes plain data as it is: Parse accepts every image whole and keeps the view.
 */
#include "components/zucchini/disassembler_no_op.h"

namespace zucchini {

std::unique_ptr<Disassembler> DisassemblerNoOp::Create() {
  return std::make_unique<DisassemblerNoOp>();
}

DisassemblerNoOp::~DisassemblerNoOp() = default;

bool DisassemblerNoOp::Parse(ByteView image) {
  image_ = image;
  return true;
}

}  // namespace zucchini
