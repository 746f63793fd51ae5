// A group controller that records what endpoint handles and messages ask of
// it, for tests below the router.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_TEST_RECORDING_GROUP_CONTROLLER_H_
#define MOJO_PUBLIC_CPP_BINDINGS_TEST_RECORDING_GROUP_CONTROLLER_H_

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/check.h"
#include "mojo/public/cpp/bindings/associated_group_controller.h"
#include "mojo/public/cpp/bindings/scoped_interface_endpoint_handle.h"

namespace mojo::test {

// Hands out endpoint handles tied to itself and lists, in call order, the ids associated and
// closed through it. No routing stands behind them: attaching a client yields null, and the
// peer-closure, detach and error calls do nothing. A test can refuse ids beforehand to see how its
// subject copes with an empty handle. The destructor is private, so a test cannot put the
// controller on the stack or delete it directly.
class RecordingGroupController : public AssociatedGroupController {
 public:
  struct Closed {
    InterfaceId id;
    std::optional<DisconnectReason> reason;
  };

  RecordingGroupController() = default;

  // A handle for `id`, as the router makes them.
  ScopedInterfaceEndpointHandle MakeHandle(InterfaceId id) {
    return CreateScopedInterfaceEndpointHandle(id);
  }

  InterfaceId AssociateEndpoint(ScopedInterfaceEndpointHandle handle) override {
    // The first association gets id 11, the next 12.
    const InterfaceId id = next_id_++;
    // A false result ends the process, so `associated_` lists only ids whose association went
    // through.
    CHECK(NotifyAssociation(&handle, id));
    associated_.push_back(id);
    return id;
  }
  ScopedInterfaceEndpointHandle CreateLocalEndpointHandle(
      InterfaceId id) override {
    // Ids already handed out are not tracked: asking twice for a valid id gives two handles.
    if (!IsValidInterfaceId(id) || refused_.count(id))
      return ScopedInterfaceEndpointHandle();
    return CreateScopedInterfaceEndpointHandle(id);
  }
  void CloseEndpointHandle(
      InterfaceId id,
      const std::optional<DisconnectReason>& reason) override {
    // Duplicates are kept, so a second close of the same id shows up as a second entry.
    closed_.push_back({id, reason});
  }
  void NotifyLocalEndpointOfPeerClosure(InterfaceId) override {}
  EndpointController* AttachClient(
      const ScopedInterfaceEndpointHandle&,
      InterfaceEndpointClient*,
      base::SharedRef<base::SequenceTaskRunner>) override {
    return nullptr;
  }
  void DetachClient(const ScopedInterfaceEndpointHandle&) override {}
  void RaiseError() override {}
  bool PrefersSerialized() override { return true; }

  // Affects later CreateLocalEndpointHandle calls only; MakeHandle ignores refusals.
  void Refuse(InterfaceId id) { refused_.insert(id); }
  const std::vector<Closed>& closed() const { return closed_; }
  const std::vector<InterfaceId>& associated() const { return associated_; }
  void ForgetClosed() { closed_.clear(); }

 private:
  ~RecordingGroupController() override = default;

  InterfaceId next_id_ = 11;
  std::set<InterfaceId> refused_;
  std::vector<Closed> closed_;
  std::vector<InterfaceId> associated_;
};

}  // namespace mojo::test

#endif  // MOJO_PUBLIC_CPP_BINDINGS_TEST_RECORDING_GROUP_CONTROLLER_H_
