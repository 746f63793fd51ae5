// enterprise_companion.mojom.EnterpriseCompanion as generated code would
// give it, written by hand: the interface description the bindings read,
// the proxy through which the updater asks the companion to fetch cloud
// policy, and the stub that a companion serves it with.
#ifndef BRISEL_ENTERPRISE_COMPANION_IPC_ENTERPRISE_COMPANION_MOJOM_H_
#define BRISEL_ENTERPRISE_COMPANION_IPC_ENTERPRISE_COMPANION_MOJOM_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/functional/callback.h"
#include "base/task/sequence_manager/thread_controller_long_task_tracker.h"
#include "mojo/public/cpp/bindings/interface_endpoint_client.h"
#include "mojo/public/cpp/bindings/message.h"
#include "mojo/public/cpp/bindings/message_receiver.h"
#include "mojo/public/cpp/bindings/method_trace.h"

namespace enterprise_companion::mojom {

// The companion's answer to a fetch.
struct CompanionFetchStatus {
  int32_t space = 0;
  int32_t code = 0;
  std::string description;
};

class EnterpriseCompanionProxy;
class EnterpriseCompanionStub;

class EnterpriseCompanion {
 public:
  static constexpr char Name_[] =
      "enterprise_companion.mojom.EnterpriseCompanion";
  static constexpr uint32_t Version_ = 0;
  static constexpr bool kHasSyncMethods = false;
  static constexpr std::span<const uint32_t> kSyncMethodOrdinals{};
  // Never sent by the updater; its reply has the fetch's form.
  static constexpr uint32_t kOrdinal0 = 0;
  static constexpr uint32_t kFetchPoliciesOrdinal = 1;
  using Proxy_ = EnterpriseCompanionProxy;
  using Stub_ = EnterpriseCompanionStub;
  class RequestValidator_ : public mojo::MessageSink {
   public:
    bool Accept(mojo::Message* message) override;
  };
  class ResponseValidator_ : public mojo::MessageSink {
   public:
    bool Accept(mojo::Message* message) override;
  };
  static base::sequence_manager::IpcMethodInfoFunction MessageToMethodInfo_(
      mojo::Message& message);
  static const char* MessageToMethodName_(mojo::Message& message);
  // Each method's trace hash, by ordinal.
  static std::span<const mojo::MethodTrace> Traces_();

  using StatusCallback =
      base::OnceCallback<void(std::optional<CompanionFetchStatus>)>;

  virtual ~EnterpriseCompanion() = default;
  virtual void Ordinal0(StatusCallback callback) = 0;
  // `reason` is the wire value (0, 1 or 2); a version 0 request gives 0.
  virtual void FetchPolicies(int32_t reason, StatusCallback callback) = 0;
};

// The fetch request as the proxy writes it: version 1 with the wire value
// of `native_reason` (0, 18 or 22; any other ends the process).
mojo::Message BuildFetchPoliciesRequest(int native_reason);
// A reply as the stub writes it; `request_id` 0 leaves it unset.
mojo::Message BuildStatusReply(uint32_t ordinal,
                               uint64_t request_id,
                               const CompanionFetchStatus& status);

// The client-side reader of a reply that passed the response validator:
// runs its callback with the status. One whose status cannot be read is
// reported as a deserialization failure and refused.
class StatusReader : public mojo::MessageSink {
 public:
  explicit StatusReader(EnterpriseCompanion::StatusCallback callback)
      : callback_(std::move(callback)) {}
  bool Accept(mojo::Message* message) override;

 private:
  EnterpriseCompanion::StatusCallback callback_;
};

class EnterpriseCompanionProxy {
 public:
  explicit EnterpriseCompanionProxy(mojo::InterfaceEndpointClient* client)
      : client_(client) {}
  virtual ~EnterpriseCompanionProxy() = default;

  // `reason`: the native code, 0, 18 or 22; any other ends the process.
  void FetchPolicies(int reason, EnterpriseCompanion::StatusCallback callback);

 private:
  mojo::InterfaceEndpointClient* const client_;
};

class EnterpriseCompanionStub
    : public mojo::MessageReceiverWithResponderStatus {
 public:
  explicit EnterpriseCompanionStub(EnterpriseCompanion* impl) : impl_(impl) {}
  bool Accept(mojo::Message* message) override;
  bool AcceptWithReply(
      mojo::Message* message,
      std::unique_ptr<mojo::MessageReceiverWithStatus> responder) override;

 private:
  EnterpriseCompanion* const impl_;
};

}  // namespace enterprise_companion::mojom

#endif  // BRISEL_ENTERPRISE_COMPANION_IPC_ENTERPRISE_COMPANION_MOJOM_H_
