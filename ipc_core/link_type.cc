/*
 * Gives link types and sides their names as text.
 */
#include "ipc_core/link_type.h"

#include "base/check.h"
#include "base/check_op.h"

namespace ipcz {

std::string_view LinkTypeText(LinkType type) {
  switch (type) {
    case LinkType::kCentral:
      return "central";
    case LinkType::kPeripheralInward:
      return "peripheral-inward";
    case LinkType::kPeripheralOutward:
      return "peripheral-outward";
    case LinkType::kBridge:
      return "bridge";
  }
  // Reached only by a value outside the enum: 4, for example, fails this check, so the empty
  // return never serves a valid type.
  CHECK_LE(static_cast<uint32_t>(type), 3u);
  return {};
}

std::string_view LinkSideText(LinkSide side) {
  return side == LinkSide::kA ? "A" : "B";
}

}  // namespace ipcz
