// The kinds of router link and the two sides of a link.
#ifndef IPC_CORE_LINK_TYPE_H_
#define IPC_CORE_LINK_TYPE_H_

#include <stdint.h>

#include <string_view>

namespace ipcz {

enum class LinkType : uint32_t {
  // Between the two halves of a route.
  kCentral = 0,
  // From a proxy to the router that now holds its moved portal.
  kPeripheralInward = 1,
  // The other end of that link, in the new router's outward edge.
  kPeripheralOutward = 2,
  // Between two routers whose routes were joined.
  kBridge = 3,
};

enum class LinkSide : uint8_t {
  kA = 0,
  kB = 1,
};

inline constexpr LinkSide Opposite(LinkSide side) {
  return side == LinkSide::kA ? LinkSide::kB : LinkSide::kA;
}

// Any value outside the four types is a fatal error.
std::string_view LinkTypeText(LinkType type);
std::string_view LinkSideText(LinkSide side);

}  // namespace ipcz

#endif  // IPC_CORE_LINK_TYPE_H_
