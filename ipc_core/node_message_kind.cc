/*
 * Holds the table of node message kinds: for each id, the record size, the fields to check in each
 * version and where a null fragment default goes. Small constexpr helpers make the field lists,
 * two macros wrap them into version arrays, and the KIND rows tie these to ids. NodeMessage::Build
 * takes sizes and defaults from a row, and CheckParameters walks its versions. A record size
 * appears both in the version macro and in the KIND row, and the two must agree.
 */
#include "ipc_core/node_message_kind.h"

namespace ipcz {
namespace {

using K = ParamFieldKind;

// A 4-byte index into the message's driver objects. The initializers in these helpers are
// positional, so they depend on the member order of ParamField.
constexpr ParamField DriverObject(uint32_t offset) {
  return {offset, 4, 0, 0, K::kDriverObject};
}
// Eight bytes: the first index, then the count.
constexpr ParamField DriverObjects(uint32_t offset) {
  return {offset, 8, 0, 0, K::kDriverObjectArray};
}
// The 4-byte field holds the array's offset; element_size is what CheckArray divides by, so it
// must not be 0.
constexpr ParamField Array(uint32_t offset, uint32_t element_size) {
  return {offset, 4, element_size, 0, K::kArray};
}
// maximum is inclusive: ByteEnum(16, 1) accepts the byte values 0 and 1.
constexpr ParamField ByteEnum(uint32_t offset, uint32_t maximum) {
  return {offset, 1, 0, maximum, K::kEnum};
}

// Field offsets are within their version: version 0 starts at record
// offset 8.
constexpr ParamField kFeatureMask[] = {Array(0, 8)};
// Relative to a version 1 block. In ReferralWelcome that block starts at 80, so the offsets sit at
// record bytes 80 and 84.
constexpr ParamField kTwoFeatureMasks[] = {Array(0, 8), Array(4, 8)};
// Written as record offset minus 8: the field at record byte 48 is 40 within version 0. Fields
// without a check are left out of these lists, so their values reach the reader untested.
constexpr ParamField kBrokerWelcome[] = {DriverObject(48 - 8)};
constexpr ParamField kReferralRequest[] = {DriverObject(20 - 8)};
constexpr ParamField kReferralWelcome[] = {
    DriverObject(68 - 8), DriverObject(72 - 8), DriverObject(76 - 8)};
constexpr ParamField kReferralAdmitted[] = {DriverObject(40 - 8),
                                            DriverObject(44 - 8)};
constexpr ParamField kBrokerToBrokerHello[] = {DriverObject(32 - 8)};
// Bytes 24 and 25 are separate one-byte values, each limited to 0 or 1.
constexpr ParamField kIntroduction[] = {ByteEnum(24 - 8, 1),
                                        ByteEnum(25 - 8, 1),
                                        DriverObject(32 - 8),
                                        DriverObject(36 - 8)};
constexpr ParamField kNewBlockBuffer[] = {DriverObject(20 - 8)};
// Three arrays with elements of 1, 4 and 96 bytes, then an index and count at 64 to 71, which end
// the 72-byte record.
constexpr ParamField kParcelTransfer[] = {Array(48 - 8, 1), Array(52 - 8, 4),
                                          Array(56 - 8, 96),
                                          DriverObjects(64 - 8)};
constexpr ParamField kParcelObjects[] = {DriverObjects(24 - 8)};
constexpr ParamField kMemoryGrant[] = {DriverObject(12 - 8)};
// Shared by both relay kinds, whose records have the same 40-byte size.
constexpr ParamField kRelay[] = {Array(24 - 8, 1), DriverObjects(32 - 8)};

// One-version kinds: version 0 is the whole record after its header.
#define ONE_VERSION(name, record_size, fields)                       \
  constexpr ParamsVersion name##Versions[] = {                       \
      {0, 8, record_size - 8, fields}};
// Version 1 runs from v0_end to the end of the record. For 64 and 56, version 0 covers bytes 8 to
// 55 and version 1 covers 56 to 63.
#define TWO_VERSIONS(name, record_size, v0_end, fields, v1_fields)   \
  constexpr ParamsVersion name##Versions[] = {                       \
      {0, 8, v0_end - 8, fields},                                    \
      {1, v0_end, record_size - v0_end, v1_fields}};

// An empty span, because C++ has no zero-length arrays to list no fields with.
constexpr std::span<const ParamField> kNone;

// Each version 1 block here is 8 bytes and CheckParameters wants record sizes in multiples of 8,
// so a block is either wholly present and checked or wholly absent.
TWO_VERSIONS(kBrokerWelcome, 64, 56, kBrokerWelcome, kFeatureMask)
TWO_VERSIONS(kNonBrokerHello, 24, 16, kNone, kFeatureMask)
ONE_VERSION(kReferralRequest, 24, kReferralRequest)
TWO_VERSIONS(kReferredNodeHello, 24, 16, kNone, kFeatureMask)
TWO_VERSIONS(kReferralWelcome, 88, 80, kReferralWelcome, kTwoFeatureMasks)
TWO_VERSIONS(kReferralAdmitted, 56, 48, kReferralAdmitted, kFeatureMask)
ONE_VERSION(kReferralRefused, 16, kNone)
TWO_VERSIONS(kBrokerToBrokerHello, 48, 40, kBrokerToBrokerHello,
             kFeatureMask)
ONE_VERSION(kIntroductionRequest, 24, kNone)
TWO_VERSIONS(kIntroduction, 48, 40, kIntroduction, kFeatureMask)
ONE_VERSION(kIntroductionRefused, 24, kNone)
ONE_VERSION(kIndirectIntroductionRequest, 40, kNone)
ONE_VERSION(kNewBlockBuffer, 24, kNewBlockBuffer)
ONE_VERSION(kParcelTransfer, 72, kParcelTransfer)
ONE_VERSION(kParcelObjects, 32, kParcelObjects)
ONE_VERSION(kRouteClosure, 24, kNone)
ONE_VERSION(kRouteDisconnection, 16, kNone)
ONE_VERSION(kBypassRequest, 48, kNone)
ONE_VERSION(kBypassLinkOffer, 64, kNone)
ONE_VERSION(kProxyStopOrder, 32, kNone)
ONE_VERSION(kProxyStopNotice, 24, kNone)
ONE_VERSION(kBypassWithLinkOrder, 48, kNone)
ONE_VERSION(kLocalPeerProxyStopOrder, 24, kNone)
ONE_VERSION(kRouteFlushRequest, 16, kNone)
ONE_VERSION(kMemoryRequest, 16, kNone)
ONE_VERSION(kMemoryGrant, 16, kMemoryGrant)
ONE_VERSION(kRelayRequest, 40, kRelay)
ONE_VERSION(kRelayedDelivery, 40, kRelay)

#undef ONE_VERSION
#undef TWO_VERSIONS

#define KIND(id, name, record_size, null_fragment_offset) \
  {id, #name, record_size, k##name##Versions, null_fragment_offset}

constexpr NodeMessageKind kKinds[] = {
    KIND(0, BrokerWelcome, 64, 0),
    KIND(1, NonBrokerHello, 24, 0),
    KIND(2, ReferralRequest, 24, 0),
    KIND(3, ReferredNodeHello, 24, 0),
    KIND(4, ReferralWelcome, 88, 0),
    KIND(5, ReferralAdmitted, 56, 0),
    KIND(6, ReferralRefused, 16, 0),
    KIND(7, BrokerToBrokerHello, 48, 0),
    KIND(10, IntroductionRequest, 24, 0),
    KIND(11, Introduction, 48, 0),
    KIND(12, IntroductionRefused, 24, 0),
    KIND(13, IndirectIntroductionRequest, 40, 0),
    KIND(14, NewBlockBuffer, 24, 0),
    KIND(20, ParcelTransfer, 72, 32),
    KIND(21, ParcelObjects, 32, 0),
    KIND(22, RouteClosure, 24, 0),
    KIND(23, RouteDisconnection, 16, 0),
    KIND(30, BypassRequest, 48, 0),
    KIND(31, BypassLinkOffer, 64, 48),
    KIND(32, ProxyStopOrder, 32, 0),
    KIND(33, ProxyStopNotice, 24, 0),
    KIND(34, BypassWithLinkOrder, 48, 24),
    KIND(35, LocalPeerProxyStopOrder, 24, 0),
    KIND(36, RouteFlushRequest, 16, 0),
    KIND(64, MemoryRequest, 16, 0),
    KIND(65, MemoryGrant, 16, 0),
    KIND(66, RelayRequest, 40, 0),
    KIND(67, RelayedDelivery, 40, 0),
};

#undef KIND

}  // namespace

// Ids have gaps, so this searches instead of indexing; 8, for one, gives null. Passing that null
// on to DeserializeFromTransport skips the parameter checks. The result points into static storage
// and stays valid.
const NodeMessageKind* FindNodeMessageKind(uint8_t id) {
  for (const NodeMessageKind& kind : kKinds) {
    if (kind.id == id)
      return &kind;
  }
  return nullptr;
}

std::span<const NodeMessageKind> AllNodeMessageKinds() {
  return kKinds;
}

}  // namespace ipcz
