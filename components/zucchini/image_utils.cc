/*
 * Turns a raw 32-bit type code into a known executable type, or nothing, and gives the element
 * version a patch must carry for that type.
 */
#include "components/zucchini/image_utils.h"

namespace zucchini {

std::optional<ExecutableType> CastToExecutableType(uint32_t value) {
  switch (value) {
    case kExeNoOp:
    case kExeWin32X86:
    case kExeWin32X64:
    case kExeElfX86:
    case kExeElfX64:
    case kExeElfArm32:
    case kExeElfArm64:
    case kExeDex:
    case kExeZtf:
      return static_cast<ExecutableType>(value);
  }
  return std::nullopt;
}

uint16_t ExecutableTypeVersion(uint32_t exe_type) {
  switch (exe_type) {
    case kExeNoOp:
    case kExeWin32X86:
    case kExeWin32X64:
    case kExeElfX86:
    case kExeElfX64:
    case kExeElfArm32:
    case kExeElfArm64:
      return 1;
  }
  // kExeDex and kExeZtf land here although CastToExecutableType accepts them.
  return 65535;
}

}  // namespace zucchini
