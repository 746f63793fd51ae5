// The updater's mojom interfaces as generated code would give them, written
// by hand: updater.mojom.UpdateService, its progress channel
// updater.mojom.StateChangeObserver, the per-version
// updater.mojom.UpdateServiceInternal and the maker's
// ferrow.mojom.FerrowUpdateService. Each has its proxy, stub, validation
// table and tracing functions; the Build* functions write the requests and
// replies as the proxies and stubs send them.
#ifndef BRISEL_UPDATER_IPC_UPDATE_SERVICE_MOJOM_H_
#define BRISEL_UPDATER_IPC_UPDATE_SERVICE_MOJOM_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/task/sequence_manager/thread_controller_long_task_tracker.h"
#include "base/values.h"
#include "brisel/updater/ipc/mojom_records.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/update_service.h"
#include "mojo/public/cpp/bindings/interface_endpoint_client.h"
#include "mojo/public/cpp/bindings/message.h"
#include "mojo/public/cpp/bindings/message_receiver.h"
#include "mojo/public/cpp/bindings/method_trace.h"
#include "mojo/public/cpp/bindings/serialization.h"
#include "mojo/public/cpp/bindings/validation_tables.h"
#include "mojo/public/cpp/bindings/validation_util.h"

namespace updater::mojom {

// One method's entry in an interface's trace table.
using MethodTrace = mojo::MethodTrace;

// The trace hash of `message`'s method in `table`, none for an unknown
// ordinal.
std::optional<uint32_t> TraceHashOf(std::span<const MethodTrace> table,
                                    const mojo::Message& message);

// Declared ahead because UpdateService names both classes in its Proxy_ and Stub_ aliases, while
// the proxy in turn uses callback types nested in UpdateService. An alias accepts an incomplete
// type, so this order breaks the cycle.
class UpdateServiceProxy;
class UpdateServiceStub;

namespace update_service_ordinals {
// These numbers identify the method in a message, so the proxy, the stub, both validators and the
// trace table must agree on them. They run from 0 to 12 without gaps, which leaves 13 for the next
// method. Renumbering an existing one would make a peer built with the old numbers reach the wrong
// method.
inline constexpr uint32_t kGetVersion = 0;
inline constexpr uint32_t kFetchPolicies = 1;
inline constexpr uint32_t kRegisterApp = 2;
inline constexpr uint32_t kGetAppStates = 3;
inline constexpr uint32_t kRunPeriodicTasks = 4;
inline constexpr uint32_t kUpdateAll = 5;
inline constexpr uint32_t kUpdate = 6;
inline constexpr uint32_t kInstall = 7;
inline constexpr uint32_t kCancelInstalls = 8;
inline constexpr uint32_t kRunInstaller = 9;
inline constexpr uint32_t kCheckForUpdate = 10;
inline constexpr uint32_t kGetUpdaterState = 11;
inline constexpr uint32_t kGetPoliciesJson = 12;
}  // namespace update_service_ordinals

// Both ends describe the interface through this class: its tables for the
// bindings, and its operations for the implementation that a stub serves.
class UpdateService {
 public:
  // Identifies the interface to the other end when a pipe is bound, so a change here must be made
  // on both sides at once.
  static constexpr char Name_[] = "updater.mojom.UpdateService";
  // The interface version known to this build. Under Mojo's versioning it goes up when methods or
  // fields are added, so that a peer can tell which of them it may use.
  static constexpr uint32_t Version_ = 4;
  // Goes together with the empty ordinal list below: a method that blocks its caller would need
  // this set to true and its ordinal in that list.
  static constexpr bool kHasSyncMethods = false;
  static constexpr std::span<const uint32_t> kSyncMethodOrdinals{};
  using Proxy_ = UpdateServiceProxy;
  using Stub_ = UpdateServiceStub;
  // Checks incoming requests on the serving side ahead of the stub. A false result keeps the
  // message from being dispatched, so the stub can decode parameters whose layout has already been
  // checked.
  class RequestValidator_ : public mojo::MessageSink {
   public:
    bool Accept(mojo::Message* message) override;
  };
  // The counterpart for replies, run on the calling side before a callback sees the data.
  // CancelInstalls has no reply, so 8 is an ordinal that no valid response carries.
  class ResponseValidator_ : public mojo::MessageSink {
   public:
    bool Accept(mojo::Message* message) override;
  };
  // Hands back a function that stands for the message's method, for the task tracker, where
  // MessageToMethodName_ gives readable text. Both start from the ordinal in the message, so a new
  // method needs its place in each.
  static base::sequence_manager::IpcMethodInfoFunction MessageToMethodInfo_(
      mojo::Message& message);
  static const char* MessageToMethodName_(mojo::Message& message);
  // The table that TraceHashOf searches. A method left out of it is treated there like an unknown
  // ordinal and yields no hash.
  static std::span<const MethodTrace> Traces_();

  using TextCallback = base::OnceCallback<void(const std::string&)>;
  using ResultCallback = base::OnceCallback<void(int32_t)>;
  using AppStatesCallback = base::OnceCallback<void(std::vector<AppState>)>;
  // The receiving end of the call's StateChangeObserver pipe.
  using ObserverCallback =
      base::OnceCallback<void(mojo::PendingReceiverEndpoint)>;
  using UpdaterStateCallback =
      base::OnceCallback<void(std::unique_ptr<UpdaterState>)>;

  virtual ~UpdateService() = default;
  // The callbacks in this class are OnceCallbacks: they are moved along with the call, run at most
  // once, and may be kept and run after the method has returned.
  virtual void GetVersion(TextCallback callback) = 0;
  // `reason` is the native code (0, 18 or 22).
  virtual void FetchPolicies(int reason, ResultCallback callback) = 0;
  // The implementation becomes the owner of the record, so it can keep it for work that ends after
  // this call returns.
  virtual void RegisterApp(std::unique_ptr<RegistrationRequest> registration,
                           ResultCallback callback) = 0;
  virtual void GetAppStates(AppStatesCallback callback) = 0;
  // The closure takes no argument, so the caller learns that the call was answered but gets no
  // success or failure code.
  virtual void RunPeriodicTasks(base::OnceClosure callback) = 0;
  // The reply carries a pipe, not the outcome: the caller binds the received endpoint to a
  // StateChangeObserver, then gets the states and finally OnComplete through it. Update, Install,
  // RunInstaller and CheckForUpdate report in the same way.
  virtual void UpdateAll(ObserverCallback callback) = 0;
  // Inside this namespace a plain UpdateService means the mojom class, so the native enums need
  // the updater:: prefix. Dropping it would look for Priority in the wrong class.
  virtual void Update(const std::string& app_id,
                      const std::string& install_data_index,
                      updater::UpdateService::Priority priority,
                      updater::UpdateService::PolicySameVersionUpdate policy,
                      bool check_only,
                      const std::optional<std::string>& language,
                      ObserverCallback callback) = 0;
  virtual void Install(std::unique_ptr<RegistrationRequest> registration,
                       const std::string& client_install_data,
                       const std::string& install_data_index,
                       updater::UpdateService::Priority priority,
                       const std::optional<std::string>& language,
                       ObserverCallback callback) = 0;
  // The one method here without a callback. Its request expects no response, so it arrives through
  // the stub's Accept, while the other twelve come through AcceptWithReply. The caller gets no
  // sign of completion from this call.
  virtual void CancelInstalls(const std::string& app_id) = 0;
  // Five parameters in a row are text or a path, and the three named install_* share one type.
  // Swapping two of those compiles without a warning, so check the order against the proxy and the
  // builder when changing it.
  virtual void RunInstaller(const std::string& app_id,
                            const base::FilePath& installer_path,
                            const std::string& install_args,
                            const std::string& install_data,
                            const std::string& install_settings,
                            const std::optional<std::string>& language,
                            ObserverCallback callback) = 0;
  // Takes neither an install data index nor a check_only flag, unlike Update, so its request has a
  // parameter layout of its own.
  virtual void CheckForUpdate(
      const std::string& app_id,
      updater::UpdateService::Priority priority,
      updater::UpdateService::PolicySameVersionUpdate policy,
      const std::optional<std::string>& language,
      ObserverCallback callback) = 0;
  virtual void GetUpdaterState(UpdaterStateCallback callback) = 0;
  virtual void GetPoliciesJson(TextCallback callback) = 0;
};

// Requests as the proxy writes them.
mojo::Message BuildEmptyRequest(uint32_t ordinal);
// Takes the same native code as the proxy's FetchPolicies, so a caller passes 0, 18 or 22 and does
// not convert it first.
mojo::Message BuildFetchPoliciesRequest(int native_reason);
// Reads the record by reference and leaves it with the caller. A reference also means that a
// missing registration cannot be expressed in the request.
mojo::Message BuildRegisterAppRequest(const RegistrationRequest& registration);
// For the language, std::nullopt and an empty string are distinct values; pass std::nullopt when
// there is none to give.
mojo::Message BuildUpdateRequest(
    const std::string& app_id,
    const std::string& install_data_index,
    updater::UpdateService::Priority priority,
    updater::UpdateService::PolicySameVersionUpdate policy,
    bool check_only,
    const std::optional<std::string>& language);
// client_install_data comes before install_data_index, and both are strings, so the compiler will
// not notice if they trade places.
mojo::Message BuildInstallRequest(const RegistrationRequest& registration,
                                  const std::string& client_install_data,
                                  const std::string& install_data_index,
                                  updater::UpdateService::Priority priority,
                                  const std::optional<std::string>& language);
// The request has no matching reply builder, since the method is never answered.
mojo::Message BuildCancelInstallsRequest(const std::string& app_id);
mojo::Message BuildRunInstallerRequest(
    const std::string& app_id,
    const base::FilePath& installer_path,
    const std::string& install_args,
    const std::string& install_data,
    const std::string& install_settings,
    const std::optional<std::string>& language);
mojo::Message BuildCheckForUpdateRequest(
    const std::string& app_id,
    updater::UpdateService::Priority priority,
    updater::UpdateService::PolicySameVersionUpdate policy,
    const std::optional<std::string>& language);

// Replies as the stubs write them; `request_id` 0 leaves it unset.
mojo::Message BuildTextReply(uint32_t ordinal,
                             uint64_t request_id,
                             const std::string& text);
// Takes the ordinal because several methods share this reply shape: FetchPolicies answers with 1
// and RegisterApp with 2. The ordinal and request id must be those of the request, or the waiting
// callback cannot be matched to the reply.
mojo::Message BuildResultReply(uint32_t ordinal,
                               uint64_t request_id,
                               int32_t result);
// Here the message itself is the answer: it has no values, and its arrival is what runs the
// caller's closure, as for RunPeriodicTasks.
mojo::Message BuildEmptyReply(uint32_t ordinal, uint64_t request_id);
// Needs no ordinal parameter, because GetAppStates is the one method that answers with a list of
// app states. An empty vector is a valid answer and differs from no answer.
mojo::Message BuildAppStatesReply(uint64_t request_id,
                                  const std::vector<AppState>& states);
// The pipe moves into the message.
mojo::Message BuildObserverReply(uint32_t ordinal,
                                 uint64_t request_id,
                                 mojo::PendingReceiverEndpoint observer);
// Like the app states reply, this shape belongs to a single method, GetUpdaterState, so the
// ordinal is not a parameter. The state is passed by reference, so it cannot be absent.
mojo::Message BuildUpdaterStateReply(uint64_t request_id,
                                     const UpdaterState& state);

// Not derived from UpdateService, although its methods repeat those signatures. The compiler
// therefore does not report a difference between the two, and a changed parameter has to be
// carried over by hand to the proxy, the builder and the stub.
class UpdateServiceProxy {
 public:
  // The client is borrowed, not owned, and has to outlive the proxy. The pointer is const, so a
  // proxy stays with one endpoint for its whole life.
  explicit UpdateServiceProxy(mojo::InterfaceEndpointClient* client)
      : client_(client) {}
  virtual ~UpdateServiceProxy() = default;

  void GetVersion(UpdateService::TextCallback callback);
  // `reason`: the native code, 0, 18 or 22; any other ends the process.
  void FetchPolicies(int reason, UpdateService::ResultCallback callback);
  // Consumes the registration: the caller's pointer is empty after the call, whatever the result
  // code later says.
  void RegisterApp(std::unique_ptr<RegistrationRequest> registration,
                   UpdateService::ResultCallback callback);
  void GetAppStates(UpdateService::AppStatesCallback callback);
  void RunPeriodicTasks(base::OnceClosure callback);
  void UpdateAll(UpdateService::ObserverCallback callback);
  void Update(const std::string& app_id,
              const std::string& install_data_index,
              updater::UpdateService::Priority priority,
              updater::UpdateService::PolicySameVersionUpdate policy,
              bool check_only,
              const std::optional<std::string>& language,
              UpdateService::ObserverCallback callback);
  void Install(std::unique_ptr<RegistrationRequest> registration,
               const std::string& client_install_data,
               const std::string& install_data_index,
               updater::UpdateService::Priority priority,
               const std::optional<std::string>& language,
               UpdateService::ObserverCallback callback);
  // Returns nothing and takes no callback, so a caller cannot tell from here whether the request
  // was handled.
  void CancelInstalls(const std::string& app_id);
  void RunInstaller(const std::string& app_id,
                    const base::FilePath& installer_path,
                    const std::string& install_args,
                    const std::string& install_data,
                    const std::string& install_settings,
                    const std::optional<std::string>& language,
                    UpdateService::ObserverCallback callback);
  void CheckForUpdate(const std::string& app_id,
                      updater::UpdateService::Priority priority,
                      updater::UpdateService::PolicySameVersionUpdate policy,
                      const std::optional<std::string>& language,
                      UpdateService::ObserverCallback callback);
  void GetUpdaterState(UpdateService::UpdaterStateCallback callback);
  void GetPoliciesJson(UpdateService::TextCallback callback);

 private:
  mojo::InterfaceEndpointClient* const client_;
};

// Turns validated messages into calls on the implementation. Which entry point is used depends on
// whether the request expects a response, so giving a method a reply, or taking its reply away,
// also moves its case from one function to the other.
class UpdateServiceStub : public mojo::MessageReceiverWithResponderStatus {
 public:
  explicit UpdateServiceStub(UpdateService* impl) : impl_(impl) {}
  bool Accept(mojo::Message* message) override;
  // The responder carries the answer back. It has to travel with the callback given to the
  // implementation, since the reply may be written long after this function has returned.
  bool AcceptWithReply(
      mojo::Message* message,
      std::unique_ptr<mojo::MessageReceiverWithStatus> responder) override;

 private:
  // Borrowed: the implementation must live as long as messages can still reach the stub.
  UpdateService* const impl_;
};

class StateChangeObserverProxy;
class StateChangeObserverStub;

// Sent by the server to the client: the states of one call, then its end.
class StateChangeObserver {
 public:
  static constexpr char Name_[] = "updater.mojom.StateChangeObserver";
  static constexpr uint32_t Version_ = 0;
  static constexpr bool kHasSyncMethods = false;
  static constexpr std::span<const uint32_t> kSyncMethodOrdinals{};
  // These start at 0 again, as ordinals count per interface. An OnStateChange here and a
  // GetVersion on UpdateService share the number 0 but travel on different pipes.
  static constexpr uint32_t kOnStateChangeOrdinal = 0;
  static constexpr uint32_t kOnCompleteOrdinal = 1;
  using Proxy_ = StateChangeObserverProxy;
  using Stub_ = StateChangeObserverStub;
  class RequestValidator_ : public mojo::MessageSink {
   public:
    bool Accept(mojo::Message* message) override;
  };
  // Nothing is ever answered.
  using ResponseValidator_ = mojo::PassThroughFilter;
  static base::sequence_manager::IpcMethodInfoFunction MessageToMethodInfo_(
      mojo::Message& message);
  static const char* MessageToMethodName_(mojo::Message& message);
  static std::span<const MethodTrace> Traces_();

  virtual ~StateChangeObserver() = default;
  // May come many times for one call, each time with a record that the receiver owns.
  virtual void OnStateChange(std::unique_ptr<UpdateState> state) = 0;
  // Ends the sequence, so a sender must not follow it with further states. The value seen here has
  // already been clamped on receipt, while the sender's number travels as it was.
  virtual void OnComplete(updater::UpdateService::Result result) = 0;
};

// Borrows the state while writing it, although the proxy's OnStateChange takes ownership of the
// record.
mojo::Message BuildOnStateChangeRequest(const UpdateState& state);
// The result goes out unchanged; only the receiver clamps it.
mojo::Message BuildOnCompleteRequest(int32_t result);

class StateChangeObserverProxy {
 public:
  explicit StateChangeObserverProxy(mojo::InterfaceEndpointClient* client)
      : client_(client) {}
  virtual ~StateChangeObserverProxy() = default;
  void OnStateChange(std::unique_ptr<UpdateState> state);
  void OnComplete(updater::UpdateService::Result result);

 private:
  mojo::InterfaceEndpointClient* const client_;
};

class StateChangeObserverStub
    : public mojo::MessageReceiverWithResponderStatus {
 public:
  explicit StateChangeObserverStub(StateChangeObserver* impl) : impl_(impl) {}
  // Both observer messages arrive here, because neither has a reply.
  bool Accept(mojo::Message* message) override;
  // The base class requires this override, but the interface has no method that expects a
  // response.
  bool AcceptWithReply(
      mojo::Message* message,
      std::unique_ptr<mojo::MessageReceiverWithStatus> responder) override;

 private:
  StateChangeObserver* const impl_;
};

class UpdateServiceInternalProxy;
class UpdateServiceInternalStub;

class UpdateServiceInternal {
 public:
  static constexpr char Name_[] = "updater.mojom.UpdateServiceInternal";
  static constexpr uint32_t Version_ = 0;
  static constexpr bool kHasSyncMethods = false;
  static constexpr std::span<const uint32_t> kSyncMethodOrdinals{};
  // These two ordinals are far apart and cannot serve as array indexes, so tables for this
  // interface have to be searched by value. Both ends must use exactly the same numbers.
  static constexpr uint32_t kRunOrdinal = 0x41FAFD87;
  static constexpr uint32_t kHelloOrdinal = 0x2180D786;
  using Proxy_ = UpdateServiceInternalProxy;
  using Stub_ = UpdateServiceInternalStub;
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
  static std::span<const MethodTrace> Traces_();

  virtual ~UpdateServiceInternal() = default;
  // Run and Hello have the same signature and no parameters to send, so the ordinal is what tells
  // their requests apart.
  virtual void Run(base::OnceClosure callback) = 0;
  virtual void Hello(base::OnceClosure callback) = 0;
};

class UpdateServiceInternalProxy {
 public:
  explicit UpdateServiceInternalProxy(mojo::InterfaceEndpointClient* client)
      : client_(client) {}
  virtual ~UpdateServiceInternalProxy() = default;
  void Run(base::OnceClosure callback);
  void Hello(base::OnceClosure callback);

 private:
  mojo::InterfaceEndpointClient* const client_;
};

class UpdateServiceInternalStub
    : public mojo::MessageReceiverWithResponderStatus {
 public:
  // Keeps a plain pointer and takes no ownership; whoever creates the stub keeps the
  // implementation alive.
  explicit UpdateServiceInternalStub(UpdateServiceInternal* impl)
      : impl_(impl) {}
  bool Accept(mojo::Message* message) override;
  bool AcceptWithReply(
      mojo::Message* message,
      std::unique_ptr<mojo::MessageReceiverWithStatus> responder) override;

 private:
  UpdateServiceInternal* const impl_;
};

}  // namespace updater::mojom

namespace ferrow::mojom {

class FerrowUpdateServiceProxy;
class FerrowUpdateServiceStub;

// Uses its own ordinals and validators but shares the MethodTrace type with the updater's
// interfaces, so a change to that type affects this namespace as well.
class FerrowUpdateService {
 public:
  static constexpr char Name_[] = "ferrow.mojom.FerrowUpdateService";
  static constexpr uint32_t Version_ = 0;
  static constexpr bool kHasSyncMethods = false;
  static constexpr std::span<const uint32_t> kSyncMethodOrdinals{};
  static constexpr uint32_t kSetPrefsOrdinal = 0;
  static constexpr uint32_t kSendLogMessagesOrdinal = 1;
  using Proxy_ = FerrowUpdateServiceProxy;
  using Stub_ = FerrowUpdateServiceStub;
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
  static std::span<const updater::mojom::MethodTrace> Traces_();

  using ResultCallback = base::OnceCallback<void(int32_t)>;

  virtual ~FerrowUpdateService() = default;
  // The dictionary comes by value and belongs to the implementation. base::Value::Dict cannot be
  // copied implicitly, so callers move it in or clone it on purpose.
  virtual void SetPrefs(base::Value::Dict prefs, ResultCallback callback) = 0;
  virtual void SendLogMessages(base::Value::List messages,
                               ResultCallback callback) = 0;
};

// Takes a const reference, so writing the request does not use up the caller's dictionary, in
// contrast to the proxy's SetPrefs, which is given its own.
mojo::Message BuildSetPrefsRequest(const base::Value::Dict& prefs);
mojo::Message BuildSendLogMessagesRequest(const base::Value::List& messages);

class FerrowUpdateServiceProxy {
 public:
  explicit FerrowUpdateServiceProxy(mojo::InterfaceEndpointClient* client)
      : client_(client) {}
  virtual ~FerrowUpdateServiceProxy() = default;
  void SetPrefs(base::Value::Dict prefs,
                FerrowUpdateService::ResultCallback callback);
  // Both methods of this interface report a plain int32_t, so this reply has the same shape as the
  // one for SetPrefs and differs by ordinal, 1 instead of 0.
  void SendLogMessages(base::Value::List messages,
                       FerrowUpdateService::ResultCallback callback);

 private:
  mojo::InterfaceEndpointClient* const client_;
};

class FerrowUpdateServiceStub
    : public mojo::MessageReceiverWithResponderStatus {
 public:
  explicit FerrowUpdateServiceStub(FerrowUpdateService* impl) : impl_(impl) {}
  bool Accept(mojo::Message* message) override;
  // Both methods take a callback, so their requests arrive here and not through Accept.
  bool AcceptWithReply(
      mojo::Message* message,
      std::unique_ptr<mojo::MessageReceiverWithStatus> responder) override;

 private:
  FerrowUpdateService* const impl_;
};

}  // namespace ferrow::mojom

#endif  // BRISEL_UPDATER_IPC_UPDATE_SERVICE_MOJOM_H_
