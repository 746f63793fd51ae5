// A test interface with sync and async methods, its proxy, stub and
// validation tables written by hand as generated code would be:
//   interface EchoService {  // version 3
//     0 Echo(array<uint8> data) => (array<uint8> data);
//     1 [Sync] EchoSync(array<uint8> data) => (array<uint8> data);
//     2 Notify(uint32 value);
//     3 DropReply() => ();                 // the server never answers
//     4 [Sync] SyncCallBack(uint32 depth) => (uint32 result);
//     5 SetPeer(handle<message_pipe> peer);
//     6 CloseWithReason(uint32 reason, string description);
//   };
// `PackedEchoService` is the same interface checked through packed tables.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_TEST_ECHO_SERVICE_H_
#define MOJO_PUBLIC_CPP_BINDINGS_TEST_ECHO_SERVICE_H_

#include <stdint.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/functional/callback.h"
#include "base/task/sequence_manager/thread_controller_long_task_tracker.h"
#include "mojo/public/c/system/types.h"
#include "mojo/public/cpp/bindings/interface_endpoint_client.h"
#include "mojo/public/cpp/bindings/message.h"
#include "mojo/public/cpp/bindings/message_receiver.h"
#include "mojo/public/cpp/bindings/method_trace.h"
#include "mojo/public/cpp/bindings/validation_tables.h"

namespace mojo::test {

inline constexpr uint32_t kEchoOrdinal = 0;
inline constexpr uint32_t kEchoSyncOrdinal = 1;
inline constexpr uint32_t kNotifyOrdinal = 2;
inline constexpr uint32_t kDropReplyOrdinal = 3;
inline constexpr uint32_t kSyncCallBackOrdinal = 4;
inline constexpr uint32_t kSetPeerOrdinal = 5;
inline constexpr uint32_t kCloseWithReasonOrdinal = 6;

class EchoServiceProxy;
class EchoServiceStub;

class EchoService {
 public:
  static constexpr char Name_[] = "mojo.test.EchoService";
  static constexpr uint32_t Version_ = 3;
  static constexpr bool kHasSyncMethods = true;
  static constexpr uint32_t kSyncMethods[] = {kEchoSyncOrdinal,
                                              kSyncCallBackOrdinal};
  static constexpr std::span<const uint32_t> kSyncMethodOrdinals{kSyncMethods};

  using Proxy_ = EchoServiceProxy;
  using Stub_ = EchoServiceStub;
  class RequestValidator_ : public MessageSink {
   public:
    bool Accept(Message* message) override;
  };
  class ResponseValidator_ : public MessageSink {
   public:
    bool Accept(Message* message) override;
  };
  static base::sequence_manager::IpcMethodInfoFunction MessageToMethodInfo_(
      Message& message);
  static const char* MessageToMethodName_(Message& message);
  // Each method's trace hash, by ordinal.
  static std::span<const MethodTrace> Traces_();

  using EchoCallback = base::OnceCallback<void(std::vector<uint8_t>)>;
  using SyncCallBackCallback = base::OnceCallback<void(uint32_t)>;

  virtual ~EchoService() = default;
  virtual void Echo(std::vector<uint8_t> data, EchoCallback callback) = 0;
  virtual void EchoSync(std::vector<uint8_t> data, EchoCallback callback) = 0;
  virtual void Notify(uint32_t value) = 0;
  virtual void DropReply(base::OnceClosure callback) = 0;
  virtual void SyncCallBack(uint32_t depth, SyncCallBackCallback callback) = 0;
  virtual void SetPeer(MojoHandle peer) = 0;
  virtual void CloseWithReason(uint32_t reason, std::string description) = 0;
};

// The same interface, its messages checked through packed tables.
class PackedEchoService : public EchoService {
 public:
  class RequestValidator_ : public MessageSink {
   public:
    bool Accept(Message* message) override;
  };
  class ResponseValidator_ : public MessageSink {
   public:
    bool Accept(Message* message) override;
  };
};

std::span<const DenseValidationRow> EchoServiceDenseTable();
std::span<const PackedValidationRow> EchoServicePackedTable();

class EchoServiceProxy {
 public:
  explicit EchoServiceProxy(InterfaceEndpointClient* client)
      : client_(client) {}
  virtual ~EchoServiceProxy() = default;

  void Echo(const std::vector<uint8_t>& data, EchoService::EchoCallback cb);
  // False when the call ended without a reply.
  bool EchoSync(const std::vector<uint8_t>& data, std::vector<uint8_t>* out);
  void Notify(uint32_t value);
  void DropReply(base::OnceClosure callback);
  bool SyncCallBack(uint32_t depth, uint32_t* result);
  void SetPeer(MojoHandle peer);
  void CloseWithReason(uint32_t reason, const std::string& description);

 private:
  InterfaceEndpointClient* const client_;
};

class EchoServiceStub : public MessageReceiverWithResponderStatus {
 public:
  explicit EchoServiceStub(EchoService* impl) : impl_(impl) {}

  bool Accept(Message* message) override;
  bool AcceptWithReply(
      Message* message,
      std::unique_ptr<MessageReceiverWithStatus> responder) override;

 private:
  EchoService* const impl_;
};

// Requests and replies as the proxy and the stub write them, for tests that
// damage them.
Message BuildEchoRequest(uint32_t ordinal, const std::vector<uint8_t>& data);
Message BuildEchoReply(uint32_t ordinal,
                       uint64_t request_id,
                       const std::vector<uint8_t>& data);
Message BuildNotifyRequest(uint32_t value);
Message BuildCloseWithReasonRequest(uint32_t reason,
                                    const std::string& description);

}  // namespace mojo::test

#endif  // MOJO_PUBLIC_CPP_BINDINGS_TEST_ECHO_SERVICE_H_
