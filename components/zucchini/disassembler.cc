/*
 * Looks up an executable type in a static table to create and parse its disassembler, and turns
 * the factory pointers stored in a ReferenceGroup into readers, writers and mixers. A caller first
 * obtains a parsed disassembler and then passes it back to the groups it returned, since the
 * factories work on that object.
 */
#include "components/zucchini/disassembler.h"

#include <iterator>

#include "components/zucchini/disassembler_elf.h"
#include "components/zucchini/disassembler_no_op.h"
#include "components/zucchini/disassembler_win32.h"

namespace zucchini {

namespace {

constexpr DisassemblerRegistration kDisassemblers[] = {
    {kExeNoOp, &DisassemblerNoOp::Create},
    {kExeWin32X86, &DisassemblerWin32X86::Create},
    {kExeWin32X64, &DisassemblerWin32X64::Create},
    {kExeElfX86, &DisassemblerElfX86::Create},
    {kExeElfX64, &DisassemblerElfX64::Create},
    {kExeElfArm32, &DisassemblerElfArm32::Create},
    {kExeElfArm64, &DisassemblerElfArm64::Create},
};

}  // namespace

std::unique_ptr<ReferenceReader> ReferenceGroup::MakeReader(
    Disassembler* disassembler,
    offset_t lo,
    offset_t hi) const {
  return reader_(disassembler, lo, hi);
}

std::unique_ptr<ReferenceReader> ReferenceGroup::MakeReader(
    Disassembler* disassembler) const {
  return reader_(disassembler, 0, disassembler->size());
}

std::unique_ptr<ReferenceWriter> ReferenceGroup::MakeWriter(
    Disassembler* disassembler,
    MutableByteView image) const {
  return writer_(disassembler, image);
}

std::unique_ptr<ReferenceMixer> ReferenceGroup::MakeMixer(
    Disassembler* disassembler,
    ByteView old_image,
    ByteView new_image) const {
  // Groups built without a mixer factory hold null here, so has_mixer() must be asked first.
  CHECK(mixer_);
  return mixer_(disassembler, old_image, new_image);
}

Disassembler::~Disassembler() = default;

std::unique_ptr<Disassembler> MakeDisassemblerOfType(ByteView image,
                                                     uint32_t exe_type) {
  // The first row with the type decides: if its disassembler rejects the image, no further row is
  // tried.
  for (const DisassemblerRegistration& entry : kDisassemblers) {
    if (entry.exe_type != exe_type)
      continue;
    std::unique_ptr<Disassembler> disassembler = entry.create();
    if (!disassembler->Parse(image))
      return nullptr;
    return disassembler;
  }
  return nullptr;
}

}  // namespace zucchini
