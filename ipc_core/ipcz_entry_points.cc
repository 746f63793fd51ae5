/*
 * Turns handle values into node, router, box or parcel handle objects and passes each operation on
 * to them. A call first looks its handle up and checks the object's type and the caller's pointers
 * and record sizes, then opens an `ApiCallScope`, and last calls the object, whose result it
 * returns. Lookups borrow the reference held by the handle table; closing, a successful merge and
 * a full unbox take it out, which ends the handle. Output handles are written only on success in
 * the calls that create objects here. No state is kept between calls apart from the single shared
 * instance.
 */
#include "ipc_core/ipcz_entry_points.h"

#include <span>
#include <utility>

#include "ipc_core/api_call_scope.h"
#include "ipc_core/node.h"
#include "ipc_core/object_box.h"
#include "ipc_core/parcel_handle.h"
#include "ipc_core/router.h"

namespace ipcz {

namespace {

// Inclusive limit: 12 portals pass, 13 give `IPCZ_RESULT_OUT_OF_RANGE`.
constexpr size_t kMaxInitialPortals = 12;

// The object behind `handle` when it is of `type`; values the handle table
// does not hold name nothing and are refused.
HandleObject* OfType(IpczHandle handle, HandleObjectType type) {
  // Borrowed: the reference stays in the table, so callers must not release what they get from
  // here.
  HandleObject* object = HandleObject::FromHandle(handle);
  // This test is what makes the unchecked `static_cast`s in the callers valid. A portal handle
  // passed where a node is wanted gives null here and ends as result 3.
  return object && object->type() == type ? object : nullptr;
}

// For callers that need to know the kind of object but make no use of the object itself.
bool IsType(IpczHandle handle, HandleObjectType type) {
  return OfType(handle, type) != nullptr;
}

// A portal handle names the router directly, so type `kPortal` is enough to justify the cast.
// Zero, stale values and other types give null.
Router* AsRouter(IpczHandle handle) {
  return static_cast<Router*>(OfType(handle, HandleObjectType::kPortal));
}

}  // namespace

IpczEntryPoints::~IpczEntryPoints() = default;

// The handle is gone once its reference has been taken, whatever the object's own `Close` then
// returns; a second try with the same value gets 3.
IpczResult IpczEntryPoints::Close(IpczHandle handle,
                                  uint32_t flags,
                                  const void* options) {
  if (!handle)
    return IPCZ_RESULT_INVALID_ARGUMENT;
  ApiCallScope scope;
  // Taking the reference out comes before closing, so of two threads closing the same value one
  // gets the object and the other null. The local reference also keeps the object alive until its
  // `Close` has returned.
  Ref<HandleObject> object = HandleObject::TakeFromHandle(handle);
  if (!object)
    return IPCZ_RESULT_INVALID_ARGUMENT;
  return object->Close();
}

IpczResult IpczEntryPoints::CreateNode(IpczDriver* driver,
                                       uint32_t flags,
                                       const CreateNodeOptions* options,
                                       IpczHandle* node) {
  // Options may be left out, but a record that is given must be at least as long as the one known
  // here: a size of 47 is refused, 48 passes, and so does anything larger.
  if (!driver || !node || (options && options->size < sizeof(*options)))
    return IPCZ_RESULT_INVALID_ARGUMENT;
  ApiCallScope scope;
  // Only the broker bit is looked at; without it the node is a non-broker.
  const NodeType type = (flags & IPCZ_CREATE_NODE_AS_BROKER)
                            ? NodeType::kBroker
                            : NodeType::kNonBroker;
  *node = HandleObject::ToHandle(MakeRef<Node>(type, driver, options));
  return IPCZ_RESULT_OK;
}

IpczResult IpczEntryPoints::ConnectNode(IpczHandle node,
                                        IpczDriverHandle transport,
                                        size_t num_initial_portals,
                                        uint32_t flags,
                                        const void* options,
                                        IpczHandle* initial_portals) {
  // Casting null yields null, so the one test below covers a missing handle and one of the wrong
  // type.
  auto* node_object = static_cast<Node*>(OfType(node, HandleObjectType::kNode));
  if (!node_object || !transport || num_initial_portals == 0 ||
      !initial_portals) {
    return IPCZ_RESULT_INVALID_ARGUMENT;
  }
  // Comes after the other checks, so 13 portals on a bad node give 3, while 13 on a good node give
  // 11.
  if (num_initial_portals > kMaxInitialPortals)
    return IPCZ_RESULT_OUT_OF_RANGE;
  ApiCallScope scope;
  // From here the node answers for the transport and closes it when connecting fails. Refusals
  // above return before the driver handle is touched, which leaves it with the caller. The pointer
  // and count become one span over the caller's array, where the new portal handles go.
  return node_object->ConnectNode(transport, flags,
                                  {initial_portals, num_initial_portals});
}

IpczResult IpczEntryPoints::OpenPortals(IpczHandle node,
                                        uint32_t flags,
                                        const void* options,
                                        IpczHandle* portal0,
                                        IpczHandle* portal1) {
  // The node has to be real, though the pair is made without it. Both output pointers are checked
  // before anything is created, so no portal can end up in the table with nowhere to store its
  // handle.
  if (!IsType(node, HandleObjectType::kNode) || !portal0 || !portal1)
    return IPCZ_RESULT_INVALID_ARGUMENT;
  ApiCallScope scope;
  // Each end is a reference of its own, and moving it into the table leaves the handle as its
  // holder.
  auto [a, b] = Router::CreatePair();
  *portal0 = HandleObject::ToHandle(std::move(a));
  *portal1 = HandleObject::ToHandle(std::move(b));
  return IPCZ_RESULT_OK;
}

IpczResult IpczEntryPoints::MergePortals(IpczHandle portal0,
                                         IpczHandle portal1,
                                         uint32_t flags,
                                         const void* options) {
  Router* first = AsRouter(portal0);
  Router* second = AsRouter(portal1);
  // Checks only that both handles are portals. Whether the two may be joined is the router's
  // decision: the same portal twice, or the two ends of one pair, pass here and are refused by
  // `JoinRoutes`.
  if (!first || !second)
    return IPCZ_RESULT_INVALID_ARGUMENT;
  ApiCallScope scope;
  const IpczResult result = first->JoinRoutes(*second);
  if (result == IPCZ_RESULT_OK) {
    // Both handles are used up, but only after the join has succeeded; a refusal leaves them
    // working. The references are just dropped and `Close` is not called, because merging hands
    // the routes over to each other and does not close them.
    HandleObject::TakeFromHandle(portal1).reset();
    HandleObject::TakeFromHandle(portal0).reset();
  }
  return result;
}

IpczResult IpczEntryPoints::QueryStatus(IpczHandle portal,
                                        uint32_t flags,
                                        const void* options,
                                        PortalStatus* status) {
  if (!portal || !status)
    return IPCZ_RESULT_INVALID_ARGUMENT;
  Router* router = AsRouter(portal);
  // The caller states how much room it has: 31 is refused, and 40 is accepted although the record
  // takes 32.
  if (!router || status->size < sizeof(PortalStatus))
    return IPCZ_RESULT_INVALID_ARGUMENT;
  ApiCallScope scope;
  router->QueryStatus(*status);
  return IPCZ_RESULT_OK;
}

IpczResult IpczEntryPoints::Put(IpczHandle portal,
                                const void* data,
                                size_t num_bytes,
                                const IpczHandle* handles,
                                size_t num_handles,
                                uint32_t flags,
                                const void* options) {
  Router* router = AsRouter(portal);
  if (!router)
    return IPCZ_RESULT_INVALID_ARGUMENT;
  // Bytes or handles promised without a buffer to read them from.
  if ((num_bytes && !data) || (num_handles && !handles))
    return IPCZ_RESULT_INVALID_ARGUMENT;
  ApiCallScope scope;
  // A null pointer with a count of 0 becomes an empty span, so a parcel may carry only bytes, only
  // handles or neither. The attached handle values have not been looked at yet; the router checks
  // them.
  return router->Put({static_cast<const uint8_t*>(data), num_bytes},
                     {handles, num_handles});
}

IpczResult IpczEntryPoints::BeginPut(IpczHandle portal,
                                     uint32_t flags,
                                     const void* options,
                                     void** data,
                                     size_t* num_bytes,
                                     uint64_t* transaction) {
  // The transaction pointer is required because `EndPut` can finish the put only with that value.
  // `data` and `num_bytes` may be null and go to the router as they are.
  if (!portal || !transaction)
    return IPCZ_RESULT_INVALID_ARGUMENT;
  Router* router = AsRouter(portal);
  if (!router)
    return IPCZ_RESULT_INVALID_ARGUMENT;
  ApiCallScope scope;
  return router->BeginPut(flags, data, num_bytes, transaction);
}

IpczResult IpczEntryPoints::EndPut(IpczHandle portal,
                                   uint64_t transaction,
                                   size_t num_bytes_produced,
                                   const IpczHandle* handles,
                                   size_t num_handles,
                                   uint32_t flags,
                                   const void* options) {
  // Zero is never accepted as a transaction, so it is turned away before the router is asked.
  if (!portal || !transaction)
    return IPCZ_RESULT_INVALID_ARGUMENT;
  Router* router = AsRouter(portal);
  // A handle count without an array is refused before the router sees the transaction, which
  // therefore stays open and can still be ended by a correct call.
  if (!router || (num_handles && !handles))
    return IPCZ_RESULT_INVALID_ARGUMENT;
  ApiCallScope scope;
  return router->EndPut(transaction, num_bytes_produced, {handles, num_handles},
                        flags);
}

IpczResult IpczEntryPoints::Get(IpczHandle source,
                                uint32_t flags,
                                const void* options,
                                void* data,
                                size_t* num_bytes,
                                IpczHandle* handles,
                                size_t* num_handles,
                                IpczHandle* parcel) {
  if (!source)
    return IPCZ_RESULT_INVALID_ARGUMENT;
  // Two kinds of object can be read from, so the lookup is done without a fixed type and the
  // switch below picks the cast.
  HandleObject* object = HandleObject::FromHandle(source);
  if (!object)
    return IPCZ_RESULT_INVALID_ARGUMENT;
  ApiCallScope scope;
  switch (object->type()) {
    case HandleObjectType::kPortal:
      return static_cast<Router*>(object)->Get(flags, data, num_bytes, handles,
                                               num_handles, parcel);
    case HandleObjectType::kParcel:
      return static_cast<ParcelHandle*>(object)->Get(
          flags, data, num_bytes, handles, num_handles, parcel);
    // Nodes, boxes and transports hold no parcel data to read.
    default:
      return IPCZ_RESULT_INVALID_ARGUMENT;
  }
}

IpczResult IpczEntryPoints::BeginGet(IpczHandle source,
                                     uint32_t flags,
                                     const void* options,
                                     const void** data,
                                     size_t* num_bytes,
                                     IpczHandle* handles,
                                     size_t* num_handles,
                                     uint64_t* transaction) {
  // Without a place for the transaction the get could never be ended, so this is checked before
  // the source is looked up.
  if (!transaction || !source)
    return IPCZ_RESULT_INVALID_ARGUMENT;
  HandleObject* object = HandleObject::FromHandle(source);
  if (!object)
    return IPCZ_RESULT_INVALID_ARGUMENT;
  ApiCallScope scope;
  // Same choice of source as in `Get`, but `data` receives a pointer to read from in place of a
  // copy in the caller's buffer, and the read lasts until `EndGet`.
  switch (object->type()) {
    case HandleObjectType::kPortal:
      return static_cast<Router*>(object)->BeginGet(
          flags, data, num_bytes, handles, num_handles, transaction);
    case HandleObjectType::kParcel:
      return static_cast<ParcelHandle*>(object)->BeginGet(
          flags, data, num_bytes, handles, num_handles, transaction);
    default:
      return IPCZ_RESULT_INVALID_ARGUMENT;
  }
}

IpczResult IpczEntryPoints::EndGet(IpczHandle source,
                                   uint64_t transaction,
                                   uint32_t flags,
                                   const void* options,
                                   IpczHandle* parcel) {
  if (!source)
    return IPCZ_RESULT_INVALID_ARGUMENT;
  HandleObject* object = HandleObject::FromHandle(source);
  if (!object)
    return IPCZ_RESULT_INVALID_ARGUMENT;
  ApiCallScope scope;
  // The transaction is judged by the object that gave it out; unlike in `EndPut`, a value of 0 is
  // not filtered here.
  switch (object->type()) {
    case HandleObjectType::kPortal:
      return static_cast<Router*>(object)->EndGet(transaction, flags, parcel);
    case HandleObjectType::kParcel:
      return static_cast<ParcelHandle*>(object)->EndGet(transaction, flags,
                                                        parcel);
    default:
      return IPCZ_RESULT_INVALID_ARGUMENT;
  }
}

IpczResult IpczEntryPoints::InstallTrap(IpczHandle portal,
                                        const TrapConditions* conditions,
                                        IpczTrapEventHandler handler,
                                        uint64_t context,
                                        uint32_t flags,
                                        const void* options,
                                        uint32_t* satisfied_condition_flags,
                                        PortalStatus* status) {
  Router* router = AsRouter(portal);
  // Portal state plays no part yet: with the peer already closed, a short record still gives 3,
  // and the router's answer of 9 comes only once these checks pass. `status` may be null, and its
  // size counts only when it is given.
  if (!router || !conditions || !handler ||
      conditions->size < sizeof(TrapConditions) ||
      (status && status->size < sizeof(PortalStatus))) {
    return IPCZ_RESULT_INVALID_ARGUMENT;
  }
  ApiCallScope scope;
  return router->InstallTrap(*conditions, handler, context,
                             satisfied_condition_flags, status);
}

IpczResult IpczEntryPoints::RejectParcel(IpczHandle parcel,
                                         uint64_t context,
                                         uint32_t flags,
                                         const void* options) {
  auto* parcel_handle =
      static_cast<ParcelHandle*>(OfType(parcel, HandleObjectType::kParcel));
  if (!parcel_handle)
    return IPCZ_RESULT_INVALID_ARGUMENT;
  ApiCallScope scope;
  // Whether the parcel can be rejected depends on where it came from, which the parcel handle
  // knows; one put by a portal of the same node gives 9.
  return parcel_handle->RejectParcel(context);
}

IpczResult IpczEntryPoints::Box(IpczHandle node,
                                const BoxContents* contents,
                                uint32_t flags,
                                const void* options,
                                IpczHandle* handle) {
  auto* node_object = static_cast<Node*>(OfType(node, HandleObjectType::kNode));
  // `contents` must be non-null before its size can be read, so the order inside this condition
  // matters.
  if (!node_object || !contents || !handle ||
      contents->size < sizeof(BoxContents)) {
    return IPCZ_RESULT_INVALID_ARGUMENT;
  }
  ApiCallScope scope;
  Ref<ObjectBox> box;
  switch (contents->type) {
    case IPCZ_BOX_TYPE_DRIVER_OBJECT: {
      // Zero means no driver object, so there would be nothing to own. Application objects are not
      // tested this way, as their value belongs to the application.
      if (!contents->object)
        return IPCZ_RESULT_INVALID_ARGUMENT;
      IpczDriver* driver = node_object->driver();
      // The box owns the driver handle from here on and closes it unless the object is taken out
      // first. After any refusal above, the object still belongs to the caller.
      box = MakeRef<ObjectBox>(OwnedDriverHandle(driver, contents->object));
      break;
    }
    case IPCZ_BOX_TYPE_APPLICATION_OBJECT:
      // The destroyer travels with the object, since a box that is closed while full has to run
      // it.
      box = MakeRef<ObjectBox>(AppObject(contents->object, contents->serializer,
                                         contents->destroyer));
      break;
    // Types without a case here, such as `IPCZ_BOX_TYPE_SUBPARCEL`, are refused with 12 and
    // `*handle` keeps its old value.
    default:
      return IPCZ_RESULT_UNIMPLEMENTED;
  }
  *handle = HandleObject::ToHandle(std::move(box));
  return IPCZ_RESULT_OK;
}

IpczResult IpczEntryPoints::Unbox(IpczHandle handle,
                                  uint32_t flags,
                                  const void* options,
                                  BoxContents* contents) {
  if (!contents || contents->size < sizeof(BoxContents))
    return IPCZ_RESULT_INVALID_ARGUMENT;
  HandleObject* object = OfType(handle, HandleObjectType::kBox);
  if (!object)
    return IPCZ_RESULT_INVALID_ARGUMENT;
  ApiCallScope scope;
  // Peeking copies the contents out and leaves box and handle as they were, so it can be repeated.
  if (flags & IPCZ_UNBOX_PEEK)
    return static_cast<ObjectBox*>(object)->Peek(*contents);
  // The box handle goes in every case, also when the box was empty.
  Ref<HandleObject> box = HandleObject::TakeFromHandle(handle);
  if (!box)
    return IPCZ_RESULT_INVALID_ARGUMENT;  // closed by another thread meanwhile
  // The object is moved out before `box` drops its reference on return, so releasing the box does
  // not destroy or close what the caller has just received.
  return static_cast<ObjectBox*>(box.get())->Take(*contents);
}

// The language guarantees that the static is set up once even if several threads make the first
// call together.
IpczEntryPoints* GetIpczEntryPoints() {
  // Never destroyed: callers may use it until the process ends.
  static IpczEntryPoints* const entry_points = new IpczEntryPoints();
  return entry_points;
}

}  // namespace ipcz
