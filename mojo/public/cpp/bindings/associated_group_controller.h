// The two interfaces through which endpoint handles and endpoint clients
// reach the router of their pipe: `AssociatedGroupController` for the whole
// group of endpoints, `EndpointController` for one attached endpoint.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_ASSOCIATED_GROUP_CONTROLLER_H_
#define MOJO_PUBLIC_CPP_BINDINGS_ASSOCIATED_GROUP_CONTROLLER_H_

#include <stdint.h>

#include <optional>

#include "base/memory/ref_counted.h"
#include "base/task/task_runner.h"
#include "mojo/public/cpp/bindings/disconnect_reason.h"
#include "mojo/public/cpp/bindings/interface_id.h"

namespace mojo {

class InterfaceEndpointClient;
class Message;
class ScopedInterfaceEndpointHandle;

class EndpointController {
 public:
  virtual ~EndpointController() = default;

  // Stamps the message with the endpoint's id and writes it.
  virtual bool SendMessage(Message* message) = 0;
  // Lets sync waits of other endpoints on this sequence wake this one.
  virtual void AllowSyncWakeups() = 0;
  // Waits, delivering this endpoint's sync messages, until `should_stop`.
  virtual bool SyncWatch(const bool& should_stop) = 0;
  // Waits for the one sync reply with `request_id`.
  virtual bool SyncWatchExclusive(uint64_t request_id) = 0;
  // An outside waiter expects the sync reply with `request_id`.
  virtual void AddExternalReplyWaiter(uint64_t request_id) = 0;
};

class AssociatedGroupController;

// The last reference may go on any sequence; the controller is destroyed
// on its own.
struct AssociatedGroupControllerTraits {
  static void Destruct(const AssociatedGroupController* controller);
  static void DeleteNow(const void* controller);
};

class AssociatedGroupController
    : public base::ThreadSafeRefCounted<AssociatedGroupController,
                                        AssociatedGroupControllerTraits> {
 public:
  explicit AssociatedGroupController(
      base::SharedRef<base::SequenceTaskRunner> task_runner = nullptr)
      : task_runner_(std::move(task_runner)) {}
  AssociatedGroupController(const AssociatedGroupController&) = delete;
  AssociatedGroupController& operator=(const AssociatedGroupController&) =
      delete;

  // Allocates an id for a pending endpoint handle and associates it.
  virtual InterfaceId AssociateEndpoint(
      ScopedInterfaceEndpointHandle handle) = 0;
  // Empty on failure.
  virtual ScopedInterfaceEndpointHandle CreateLocalEndpointHandle(
      InterfaceId id) = 0;
  // The local handle of `id` was closed.
  virtual void CloseEndpointHandle(
      InterfaceId id,
      const std::optional<DisconnectReason>& reason) = 0;
  virtual void NotifyLocalEndpointOfPeerClosure(InterfaceId id) = 0;
  virtual EndpointController* AttachClient(
      const ScopedInterfaceEndpointHandle& handle,
      InterfaceEndpointClient* endpoint_client,
      base::SharedRef<base::SequenceTaskRunner> runner) = 0;
  virtual void DetachClient(const ScopedInterfaceEndpointHandle& handle) = 0;
  // Breaks the whole pipe.
  virtual void RaiseError() = 0;
  virtual bool PrefersSerialized() = 0;

  const base::SharedRef<base::SequenceTaskRunner>& task_runner() const {
    return task_runner_;
  }

 protected:
  friend struct AssociatedGroupControllerTraits;
  virtual ~AssociatedGroupController() = default;

  // A handle of `id` bound to this controller; it holds a reference to it.
  ScopedInterfaceEndpointHandle CreateScopedInterfaceEndpointHandle(
      InterfaceId id);
  // Gives a not yet associated handle its id (for a pending handle, its
  // peer); false when the handle already names an endpoint or its pending
  // peer was closed.
  bool NotifyAssociation(ScopedInterfaceEndpointHandle* handle, InterfaceId id);

 private:
  base::SharedRef<base::SequenceTaskRunner> task_runner_;
};

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_ASSOCIATED_GROUP_CONTROLLER_H_
