// The catalogue of node message kinds: for each id its name, record size and
// the validation table the generic validator walks. Only fields that need a
// check are listed; plain fields need none beyond lying inside the record.
#ifndef IPC_CORE_NODE_MESSAGE_KIND_H_
#define IPC_CORE_NODE_MESSAGE_KIND_H_

#include <stdint.h>

#include <span>

namespace ipcz {

inline constexpr uint32_t kNoDriverObject = 0xffffffffu;
inline constexpr uint32_t kNodeMessageHeaderSize = 24;
inline constexpr uint32_t kParamsHeaderSize = 8;

enum class ParamFieldKind : uint8_t {
  kPlain = 0,
  kEnum = 1,
  kArray = 2,
  kDriverObject = 3,
  kDriverObjectArray = 4,
};

struct ParamField {
  uint32_t offset;  // within its version
  uint32_t size;
  uint32_t array_element_size;
  uint32_t enum_maximum;
  ParamFieldKind kind;
};

struct ParamsVersion {
  uint32_t version;
  uint32_t offset;  // within the record
  uint32_t size;
  std::span<const ParamField> fields;
};

struct NodeMessageKind {
  uint8_t id;
  const char* name;
  uint32_t record_size;
  std::span<const ParamsVersion> versions;
  // Record offset of a FragmentDescriptor whose buffer id a new message
  // sets to all ones (0: none).
  uint32_t null_fragment_offset;
};

namespace node_message_id {
inline constexpr uint8_t kBrokerWelcome = 0;
inline constexpr uint8_t kNonBrokerHello = 1;
inline constexpr uint8_t kReferralRequest = 2;
inline constexpr uint8_t kReferredNodeHello = 3;
inline constexpr uint8_t kReferralWelcome = 4;
inline constexpr uint8_t kReferralAdmitted = 5;
inline constexpr uint8_t kReferralRefused = 6;
inline constexpr uint8_t kBrokerToBrokerHello = 7;
inline constexpr uint8_t kIntroductionRequest = 10;
inline constexpr uint8_t kIntroduction = 11;
inline constexpr uint8_t kIntroductionRefused = 12;
inline constexpr uint8_t kIndirectIntroductionRequest = 13;
inline constexpr uint8_t kNewBlockBuffer = 14;
inline constexpr uint8_t kParcelTransfer = 20;
inline constexpr uint8_t kParcelObjects = 21;
inline constexpr uint8_t kRouteClosure = 22;
inline constexpr uint8_t kRouteDisconnection = 23;
inline constexpr uint8_t kBypassRequest = 30;
inline constexpr uint8_t kBypassLinkOffer = 31;
inline constexpr uint8_t kProxyStopOrder = 32;
inline constexpr uint8_t kProxyStopNotice = 33;
inline constexpr uint8_t kBypassWithLinkOrder = 34;
inline constexpr uint8_t kLocalPeerProxyStopOrder = 35;
inline constexpr uint8_t kRouteFlushRequest = 36;
inline constexpr uint8_t kMemoryRequest = 64;
inline constexpr uint8_t kMemoryGrant = 65;
inline constexpr uint8_t kRelayRequest = 66;
inline constexpr uint8_t kRelayedDelivery = 67;
}  // namespace node_message_id

// Entries of a parcel transfer's handle-type array.
namespace parcel_handle_type {
inline constexpr uint32_t kPortal = 0;
inline constexpr uint32_t kBoxedDriverObject = 1;
// Travels in the matching parcel-objects message.
inline constexpr uint32_t kRelayedDriverObject = 2;
inline constexpr uint32_t kSubparcel = 3;
}  // namespace parcel_handle_type

// Null for an unassigned id.
const NodeMessageKind* FindNodeMessageKind(uint8_t id);
std::span<const NodeMessageKind> AllNodeMessageKinds();

}  // namespace ipcz

#endif  // IPC_CORE_NODE_MESSAGE_KIND_H_
