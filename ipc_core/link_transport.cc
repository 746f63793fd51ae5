/*
 * Connects a driver transport to its listener in both directions. Transmit serializes a message
 * and passes its bytes and handles to the driver, while the driver calls OnActivity, which
 * recovers the object from the address given at activation and forwards the event. Activate adds a
 * reference that the deactivation branch of OnActivity releases, so the object outlives the
 * driver's use of it. The lock covers listener_ alone, and listener callbacks run outside it.
 */
#include "ipc_core/link_transport.h"

#include <stdint.h>
#include <string.h>

#include "base/check.h"

namespace ipcz {

namespace {

// The optional record the driver passes with a message: size 16, then the
// envelope's driver handle.
struct MessageOptions {
  uint64_t size;
  IpczDriverHandle envelope;
};

}  // namespace

LinkTransport::LinkTransport(OwnedDriverHandle transport)
    : HandleObject(HandleObjectType::kTransport),
      transport_(std::move(transport)) {}

LinkTransport::~LinkTransport() = default;

std::pair<Ref<LinkTransport>, Ref<LinkTransport>> LinkTransport::CreatePair(
    IpczDriver* driver,
    LinkTransport* first,
    LinkTransport* second) {
  // True when both pointers are null or both are set; a single existing transport is fatal.
  CHECK(!first == !second);
  IpczDriverHandle new0 = IPCZ_INVALID_DRIVER_HANDLE;
  IpczDriverHandle new1 = IPCZ_INVALID_DRIVER_HANDLE;
  const IpczResult result = driver->CreateTransports(
      first ? first->driver_transport() : IPCZ_INVALID_DRIVER_HANDLE,
      second ? second->driver_transport() : IPCZ_INVALID_DRIVER_HANDLE, 0,
      nullptr, &new0, &new1);
  CHECK(result == IPCZ_RESULT_OK);
  return {MakeRef<LinkTransport>(OwnedDriverHandle(driver, new0)),
          MakeRef<LinkTransport>(OwnedDriverHandle(driver, new1))};
}

void LinkTransport::set_listener(Ref<NodeMessageListener> listener) {
  // Declared before the lock so that it is destroyed after the lock is released. If this was the
  // last reference, the old listener's destructor runs without lock_ held.
  Ref<NodeMessageListener> previous;
  base::AutoLock lock(lock_);
  previous = std::exchange(listener_, std::move(listener));
}

Ref<NodeMessageListener> LinkTransport::listener() {
  base::AutoLock lock(lock_);
  return listener_;
}

IpczResult LinkTransport::Activate() {
  if (!transport_.is_valid())
    return IPCZ_RESULT_FAILED_PRECONDITION;
  // The driver holds this reference until it reports deactivation.
  AcquireRef();
  const IpczResult result = driver()->ActivateTransport(
      driver_transport(), reinterpret_cast<IpczHandle>(this), &OnActivity, 0,
      nullptr);
  // OnActivity releases the added reference only on deactivation, so a failed activation has to
  // give it back here.
  if (result != IPCZ_RESULT_OK)
    ReleaseRef();
  return result;
}

IpczResult LinkTransport::Deactivate() {
  if (!transport_.is_valid())
    return IPCZ_RESULT_FAILED_PRECONDITION;
  // This only asks the driver to stop. The listener and the driver's reference stay until
  // OnActivity receives the deactivation flag.
  return driver()->DeactivateTransport(driver_transport(), 0, nullptr);
}

IpczResult LinkTransport::Transmit(NodeMessage& message) {
  // The order matters: without a valid transport the message is not serialized at all, and the
  // spans below are read only after serialization has succeeded.
  if (!transport_.is_valid() ||
      !message.SerializeForTransport(driver_transport())) {
    return IPCZ_RESULT_FAILED_PRECONDITION;
  }
  const std::span<const uint8_t> data = message.data();
  const std::span<const IpczDriverHandle> handles = message.transport_handles();
  return driver()->Transmit(driver_transport(), data.data(), data.size(),
                            handles.data(), handles.size(), 0, nullptr);
}

IpczResult LinkTransport::SetFrameKey(std::span<const uint8_t, 32> key) {
  if (!transport_.is_valid())
    return IPCZ_RESULT_FAILED_PRECONDITION;
  return driver()->SetTransportFrameKey(driver_transport(), key.data(),
                                        key.size());
}

IpczResult LinkTransport::Close() {
  // Closing through the generic handle interface is refused and changes nothing; Deactivate is the
  // way to stop a transport.
  return IPCZ_RESULT_INVALID_ARGUMENT;
}

// static
IpczResult LinkTransport::OnActivity(IpczHandle transport,
                                     const void* data,
                                     size_t num_bytes,
                                     const IpczDriverHandle* driver_handles,
                                     size_t num_driver_handles,
                                     uint32_t flags,
                                     const void* options) {
  // The driver gives back the value this transport registered with it:
  // its address, not a handle of the table.
  auto* object = reinterpret_cast<HandleObject*>(transport);
  // The type tag must be checked before the downcast, because the registered value arrives as a
  // plain integer.
  if (!object || object->type() != HandleObjectType::kTransport)
    return IPCZ_RESULT_INVALID_ARGUMENT;
  auto* self = static_cast<LinkTransport*>(object);

  // Deactivation is tested before the error bit, so flags of 3 take this branch and the listener
  // gets no separate error call.
  if (flags & 2) {
    Ref<NodeMessageListener> listener;
    {
      // The listener is moved out under the lock but called after it ends, so its callback can use
      // set_listener() or listener() without deadlocking.
      base::AutoLock lock(self->lock_);
      listener = std::move(self->listener_);
    }
    if (listener)
      listener->OnTransportDeactivated();
    // ReleaseRef may delete self, so it comes last and nothing after it touches the object.
    listener.reset();
    // The reference activation added for the driver.
    self->ReleaseRef();
    return IPCZ_RESULT_OK;
  }

  // This local reference keeps the listener alive through the callback even if set_listener
  // replaces it meanwhile.
  Ref<NodeMessageListener> listener = self->listener();
  if (flags & 1) {
    if (listener)
      listener->ReceiveTransportError();
    return IPCZ_RESULT_OK;
  }

  // Filled before the listener check so that a received envelope handle has an owner even on the
  // early return.
  OwnedDriverHandle envelope;
  if (options) {
    MessageOptions record = {};
    // The size is read alone first, since a shorter record must not be read past its end. A size
    // of 8 leaves the envelope empty; a size of 24 still has just its first 16 bytes copied.
    memcpy(&record.size, options, sizeof(record.size));
    if (record.size >= sizeof(record)) {
      memcpy(&record, options, sizeof(record));
      envelope = OwnedDriverHandle(self->driver(), record.envelope);
    }
  }
  // Nobody listens: nothing can accept the message.
  if (!listener)
    return IPCZ_RESULT_INVALID_ARGUMENT;
  // A false result reaches the driver as an invalid argument, the same answer it gets when nobody
  // listens.
  const bool accepted = listener->ReceiveTransportMessage(
      self->driver(), std::span(static_cast<const uint8_t*>(data), num_bytes),
      std::span(driver_handles, num_driver_handles), self->driver_transport(),
      std::move(envelope));
  return accepted ? IPCZ_RESULT_OK : IPCZ_RESULT_INVALID_ARGUMENT;
}

}  // namespace ipcz
