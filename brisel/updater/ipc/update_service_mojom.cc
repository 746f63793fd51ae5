/*
 * Turns calls on the updater's Mojo interfaces into messages and messages back into calls. A proxy
 * method writes a parameter struct and sends it, with a one-shot reader waiting if a reply is due;
 * on the other side a stub decodes the struct, calls the implementation and gives it a callback
 * that writes the reply. The tables of validators describe the same layouts, and the decoding code
 * reads fixed offsets on the strength of those checks. A change of layout therefore has to reach
 * the builder, the validator and the reader or stub together. Struct versions let a receiver take
 * shorter structs from older senders.
 */
#include "brisel/updater/ipc/update_service_mojom.h"

#include <string.h>

#include <utility>

#include "base/functional/bind.h"
#include "mojo/public/cpp/bindings/file_serialization.h"
#include "mojo/public/cpp/bindings/message_buffer.h"
#include "mojo/public/cpp/bindings/responder_context.h"
#include "mojo/public/cpp/bindings/shared_record_validation.h"
#include "mojo/public/cpp/bindings/validation_context.h"
#include "mojo/public/cpp/bindings/value_serialization.h"

namespace updater::mojom {
namespace {

using mojo::Message;
using mojo::ValidationContext;
namespace ord = update_service_ordinals;
using Priority = updater::UpdateService::Priority;
using PolicySameVersionUpdate = updater::UpdateService::PolicySameVersionUpdate;

// Copies the bytes instead of casting the pointer, so the read has no alignment or aliasing
// demands. The caller must know that sizeof(T) bytes exist at the offset.
template <typename T>
T ReadAt(const uint8_t* data, size_t offset) {
  T value;
  memcpy(&value, data + offset, sizeof(value));
  return value;
}

// A Mojo struct starts with an 8-byte header: its size in bytes at offset 0 and its version at
// offset 4. Fields therefore begin at offset 8 throughout this code.
uint32_t VersionOf(const uint8_t* params) {
  return ReadAt<uint32_t>(params, 4);
}

// The offset counts from the start of the payload, which is how AllocateStruct reports positions,
// so callers add the field's offset to the struct's.
template <typename T>
void Put(Message& message, size_t offset, T value) {
  message.payload_buffer()->Write<T>(offset, value);
}

// The flag decides the route on the receiving side: a request that expects a response goes to the
// stub's AcceptWithReply, any other to Accept.
Message NewRequest(uint32_t ordinal, bool expects_reply) {
  return Message(ordinal, expects_reply ? mojo::kMessageExpectsResponse : 0,
                 64);
}

Message NewReply(uint32_t ordinal, uint64_t request_id) {
  Message message(ordinal, mojo::kMessageIsResponse, 64);
  // An id of zero is not written, so the message then keeps the id it was constructed with.
  if (request_id)
    message.set_request_id(request_id);
  return message;
}

// Reply payloads, written alike by the stubs and the Build*Reply functions.
void WriteEmptyParams(Message& message) {
  // A struct without fields still occupies its 8-byte header, the size EmptyParams checks for.
  AllocateStruct(message, 8, 0);
}

// AllocateStruct runs first, as an argument, so the struct sits ahead of the text it points to.
// The 16 bytes are the 8-byte header and one 8-byte pointer at offset 8.
void WriteTextParams(Message& message, const std::string& text) {
  WriteString(message, AllocateStruct(message, 16, 0) + 8, text);
}

// The 16 bytes are the header, a 4-byte integer at offset 8 and 4 bytes of padding, since Mojo
// structs are sized in multiples of 8.
void WriteResultParams(Message& message, int32_t result) {
  Put<int32_t>(message, AllocateStruct(message, 16, 0) + 8, result);
}

void WriteAppStatesParams(Message& message,
                          const std::vector<AppState>& states) {
  SerializeAppStateList(states, message, AllocateStruct(message, 16, 0) + 8);
}

// Consumes the endpoint: its handle travels with the message and the struct holds only a reference
// to it at offset 8.
void WriteObserverParams(Message& message,
                         mojo::PendingReceiverEndpoint observer) {
  mojo::SerializePendingReceiver(std::move(observer), message,
                                 AllocateStruct(message, 16, 0) + 8);
}

void WriteUpdaterStateParams(Message& message, const UpdaterState& state) {
  SerializeUpdaterState(&state, message, AllocateStruct(message, 16, 0) + 8);
}

// Validators of the parameter structs.
bool EmptyParams(const void* data, ValidationContext* context) {
  return mojo::ValidateStructHeader(data, 8, context);
}

// Checks the layout only. The meaning of the integer is left to the receiver, which is why one
// validator serves the policy and registration results as well as the observer's completion code.
bool Int32Params(const void* data, ValidationContext* context) {
  return mojo::ValidateStructHeader(data, 16, context);
}

// Checks a string field, which on the wire is a pointer to a byte array. The field numbers count
// from 1 in declaration order and include the plain fields: the language of Update is number 6
// because five fields come before it.
bool Str(const void* data,
         size_t offset,
         bool nullable,
         int field_number,
         ValidationContext* context) {
  return mojo::ValidatePointerField(static_cast<const uint8_t*>(data) + offset,
                                    nullable, field_number,
                                    mojo::ValidateByteArray, context);
}

// As Str, but for a pointer to a record checked by the given validator, and null is refused in
// each case.
bool Ptr(const void* data,
         size_t offset,
         int field_number,
         mojo::ObjectValidator validate,
         ValidationContext* context) {
  return mojo::ValidatePointerField(static_cast<const uint8_t*>(data) + offset,
                                    false, field_number, validate, context);
}

bool TextParams(const void* data, ValidationContext* context) {
  // The header check comes first and short-circuits, so the pointer at offset 8 is not looked at
  // unless the struct has been found to be large enough to hold it.
  return mojo::ValidateStructHeader(data, 16, context) &&
         Str(data, 8, false, 1, context);
}

// The reason was added in version 4. An older struct is the bare 8-byte header, and the stub then
// uses 0 for the reason.
bool FetchPoliciesParams(const void* data, ValidationContext* context) {
  static constexpr mojo::StructVersionSize kVersions[] = {{0, 8}, {4, 16}};
  return mojo::ValidateVersionedStructHeader(data, kVersions, context);
}

bool RegisterAppParams(const void* data, ValidationContext* context) {
  return mojo::ValidateStructHeader(data, 16, context) &&
         Ptr(data, 8, 1, ValidateRegistrationRequestRecord, context);
}

// Version 0 takes 32 bytes: header 8, two string pointers 16, priority 4 and policy 4. Version 1
// adds check_only at offset 32, and version 3 the language pointer at offset 40, giving 48.
// Strings are visited in the order the builder appends them, because Mojo validation claims
// message memory in the forward direction only.
bool UpdateParams(const void* data, ValidationContext* context) {
  static constexpr mojo::StructVersionSize kVersions[] = {
      {0, 32}, {1, 40}, {3, 48}};
  if (!mojo::ValidateVersionedStructHeader(data, kVersions, context) ||
      !Str(data, 8, false, 1, context) || !Str(data, 16, false, 2, context)) {
    return false;
  }
  // The version can be read only now that the header is checked. A version 2 struct passes without
  // a language check because it has no such field; from version 3 on the field exists but may be
  // null.
  return VersionOf(static_cast<const uint8_t*>(data)) < 3 ||
         Str(data, 40, true, 6, context);
}

// The first 40 bytes hold the header, three pointers, the 4-byte priority at offset 32 and 4 bytes
// of padding. Version 3 puts the language pointer at offset 40, where version 0 ends.
bool InstallParams(const void* data, ValidationContext* context) {
  static constexpr mojo::StructVersionSize kVersions[] = {{0, 40}, {3, 48}};
  if (!mojo::ValidateVersionedStructHeader(data, kVersions, context) ||
      !Ptr(data, 8, 1, ValidateRegistrationRequestRecord, context) ||
      !Str(data, 16, false, 2, context) || !Str(data, 24, false, 3, context)) {
    return false;
  }
  return VersionOf(static_cast<const uint8_t*>(data)) < 3 ||
         Str(data, 40, true, 5, context);
}

bool CancelInstallsParams(const void* data, ValidationContext* context) {
  return TextParams(data, context);
}

// Five required pointers fill offsets 8 to 47, so version 0 has 8 + 5 * 8 = 48 bytes and the
// language of version 3 follows at offset 48.
bool RunInstallerParams(const void* data, ValidationContext* context) {
  static constexpr mojo::StructVersionSize kVersions[] = {{0, 48}, {3, 56}};
  if (!mojo::ValidateVersionedStructHeader(data, kVersions, context) ||
      !Str(data, 8, false, 1, context) ||
      !Ptr(data, 16, 2, mojo::ValidateFilePathRecord, context) ||
      !Str(data, 24, false, 3, context) || !Str(data, 32, false, 4, context) ||
      !Str(data, 40, false, 5, context)) {
    return false;
  }
  return VersionOf(static_cast<const uint8_t*>(data)) < 3 ||
         Str(data, 48, true, 6, context);
}

// Header 8, app id pointer 8, priority 4 and policy 4 make the 24 bytes of version 0; the optional
// language brings version 3 to 32.
bool CheckForUpdateParams(const void* data, ValidationContext* context) {
  static constexpr mojo::StructVersionSize kVersions[] = {{0, 24}, {3, 32}};
  if (!mojo::ValidateVersionedStructHeader(data, kVersions, context) ||
      !Str(data, 8, false, 1, context)) {
    return false;
  }
  return VersionOf(static_cast<const uint8_t*>(data)) < 3 ||
         Str(data, 24, true, 4, context);
}

bool AppStatesReplyParams(const void* data, ValidationContext* context) {
  return mojo::ValidateStructHeader(data, 16, context) &&
         Ptr(data, 8, 1, ValidateAppStateArray, context);
}

bool ObserverReplyParams(const void* data, ValidationContext* context) {
  if (!mojo::ValidateStructHeader(data, 16, context))
    return false;
  const auto* field = static_cast<const uint8_t*>(data) + 8;
  // The handle must be present and is then claimed, so that the same handle of the message cannot
  // be used by a second field.
  return mojo::CheckNonNullableHandle(field, 1, context) &&
         mojo::ClaimHandle(field, context);
}

bool UpdaterStateReplyParams(const void* data, ValidationContext* context) {
  return mojo::ValidateStructHeader(data, 16, context) &&
         Ptr(data, 8, 1, ValidateUpdaterStateRecord, context);
}

bool OnStateChangeParams(const void* data, ValidationContext* context) {
  return mojo::ValidateStructHeader(data, 16, context) &&
         Ptr(data, 8, 1, ValidateUpdateStateRecord, context);
}

// Each row pairs a request validator with a reply validator. The rows carry no ordinal, so the
// position of a row ties it to its method: inserting or reordering rows would check messages
// against another method's layout. A null reply validator marks a method without a reply.
constexpr mojo::DenseValidationRow kUpdateServiceTable[] = {
    {EmptyParams, TextParams},                    // GetVersion
    {FetchPoliciesParams, Int32Params},           // FetchPolicies
    {RegisterAppParams, Int32Params},             // RegisterApp
    {EmptyParams, AppStatesReplyParams},          // GetAppStates
    {EmptyParams, EmptyParams},                   // RunPeriodicTasks
    {EmptyParams, ObserverReplyParams},           // UpdateAll
    {UpdateParams, ObserverReplyParams},          // Update
    {InstallParams, ObserverReplyParams},         // Install
    {CancelInstallsParams, nullptr},              // CancelInstalls
    {RunInstallerParams, ObserverReplyParams},    // RunInstaller
    {CheckForUpdateParams, ObserverReplyParams},  // CheckForUpdate
    {EmptyParams, UpdaterStateReplyParams},       // GetUpdaterState
    {EmptyParams, TextParams},                    // GetPoliciesJson
};

// Both observer messages are one-way, hence no reply validators. As above, the order of the rows
// matters.
constexpr mojo::DenseValidationRow kObserverTable[] = {
    {OnStateChangeParams, nullptr},
    {Int32Params, nullptr},
};

// These rows name their ordinals, so unlike the dense tables their match does not depend on
// position.
constexpr mojo::PackedValidationRow kInternalTable[] = {
    {UpdateServiceInternal::kRunOrdinal, EmptyParams, EmptyParams},
    {UpdateServiceInternal::kHelloOrdinal, EmptyParams, EmptyParams},
};

// Ties an ordinal to the name and hash used in traces. Lookup goes by the ordinal in the row, so a
// new method needs its own entry here; without one TraceHashOf has nothing to return.
constexpr MethodTrace kUpdateServiceTraces[] = {
    {ord::kGetVersion, "updater::mojom::UpdateService::GetVersion", 0xCAEEED7B},
    {ord::kFetchPolicies, "updater::mojom::UpdateService::FetchPolicies",
     0xFC840DE2},
    {ord::kRegisterApp, "updater::mojom::UpdateService::RegisterApp",
     0x4B41EFC4},
    {ord::kGetAppStates, "updater::mojom::UpdateService::GetAppStates",
     0xE110DE26},
    {ord::kRunPeriodicTasks, "updater::mojom::UpdateService::RunPeriodicTasks",
     0x280C8410},
    {ord::kUpdateAll, "updater::mojom::UpdateService::UpdateAll", 0x99D79A64},
    {ord::kUpdate, "updater::mojom::UpdateService::Update", 0x0961F6D9},
    {ord::kInstall, "updater::mojom::UpdateService::Install", 0xE9DA5C1D},
    {ord::kCancelInstalls, "updater::mojom::UpdateService::CancelInstalls",
     0x980E3B06},
    {ord::kRunInstaller, "updater::mojom::UpdateService::RunInstaller",
     0x3316A1A8},
    {ord::kCheckForUpdate, "updater::mojom::UpdateService::CheckForUpdate",
     0x979CB4FD},
    {ord::kGetUpdaterState, "updater::mojom::UpdateService::GetUpdaterState",
     0x08C30E76},
    {ord::kGetPoliciesJson, "updater::mojom::UpdateService::GetPoliciesJson",
     0x0060C5E8},
};

constexpr MethodTrace kObserverTraces[] = {
    {StateChangeObserver::kOnStateChangeOrdinal,
     "updater::mojom::StateChangeObserver::OnStateChange", 0x3B381282},
    {StateChangeObserver::kOnCompleteOrdinal,
     "updater::mojom::StateChangeObserver::OnComplete", 0x44B87A92},
};

constexpr MethodTrace kInternalTraces[] = {
    {UpdateServiceInternal::kRunOrdinal,
     "updater::mojom::UpdateServiceInternal::Run", 0x7E8E052B},
    {UpdateServiceInternal::kHelloOrdinal,
     "updater::mojom::UpdateServiceInternal::Hello", 0xC4B53AF1},
};

// Tells only the direction of the message, not which method it belongs to. The method's own name
// is in the trace tables.
const char* MethodNameOf(const mojo::Message& message) {
  return message.has_flag(mojo::kMessageIsResponse) ? "Receive mojo reply"
                                                    : "Receive mojo message";
}

// Client-side reply readers: each owns the caller's callback and runs it at
// most once; dropped unrun if no reply comes.
class TextReader : public mojo::MessageSink {
 public:
  explicit TextReader(UpdateService::TextCallback callback)
      : callback_(std::move(callback)) {}
  bool Accept(Message* message) override {
    // Running the moved callback leaves it null, so a further reply would be accepted and ignored.
    // The text pointer is the first field, right behind the 8-byte header.
    if (callback_)
      std::move(callback_).Run(ReadString(message->payload() + 8));
    return true;
  }

 private:
  UpdateService::TextCallback callback_;
};

// Serves both FetchPolicies and RegisterApp, whose replies share one layout, and passes the
// integer on as it came, without converting it to an enum.
class ResultReader : public mojo::MessageSink {
 public:
  explicit ResultReader(base::OnceCallback<void(int32_t)> callback)
      : callback_(std::move(callback)) {}
  bool Accept(Message* message) override {
    if (callback_)
      std::move(callback_).Run(ReadAt<int32_t>(message->payload(), 8));
    return true;
  }

 private:
  base::OnceCallback<void(int32_t)> callback_;
};

// The arrival of the reply is the whole answer, so the payload is not read.
class EmptyReader : public mojo::MessageSink {
 public:
  explicit EmptyReader(base::OnceClosure callback)
      : callback_(std::move(callback)) {}
  bool Accept(Message* message) override {
    if (callback_)
      std::move(callback_).Run();
    return true;
  }

 private:
  base::OnceClosure callback_;
};

class ObserverReader : public mojo::MessageSink {
 public:
  explicit ObserverReader(UpdateService::ObserverCallback callback)
      : callback_(std::move(callback)) {}
  bool Accept(Message* message) override {
    mojo::PendingReceiverEndpoint observer;
    // The endpoint is taken out of the message before the callback is tested, so it is owned here,
    // and released here, even when there is nobody to receive it. The 4 bytes at offset 8 refer to
    // a handle attached to the message.
    mojo::DeserializePendingReceiver(ReadAt<uint32_t>(message->payload(), 8),
                                     *message, &observer);
    if (callback_)
      std::move(callback_).Run(std::move(observer));
    return true;
  }

 private:
  UpdateService::ObserverCallback callback_;
};

// Decodes the list into values of its own before running the callback, so what the caller receives
// does not depend on the message staying alive.
class AppStatesReader : public mojo::MessageSink {
 public:
  explicit AppStatesReader(UpdateService::AppStatesCallback callback)
      : callback_(std::move(callback)) {}
  bool Accept(Message* message) override {
    std::vector<AppState> states;
    ReadAppStateList(mojo::DecodePointer(message->payload() + 8), &states);
    if (callback_)
      std::move(callback_).Run(std::move(states));
    return true;
  }

 private:
  UpdateService::AppStatesCallback callback_;
};

// Hands the decoded state over in a unique_ptr, which makes the caller its owner.
class UpdaterStateReader : public mojo::MessageSink {
 public:
  explicit UpdaterStateReader(UpdateService::UpdaterStateCallback callback)
      : callback_(std::move(callback)) {}
  bool Accept(Message* message) override {
    std::unique_ptr<UpdaterState> state;
    ReadUpdaterState(mojo::DecodePointer(message->payload() + 8), &state);
    if (callback_)
      std::move(callback_).Run(std::move(state));
    return true;
  }

 private:
  UpdateService::UpdaterStateCallback callback_;
};

// Server-side reply callbacks: each owns the request's responder context.
using Context = std::unique_ptr<mojo::ResponderContext>;

// Binds the responder context into a one-shot callback, so the implementation may answer later,
// after the stub's dispatch has returned. The size passed on covers the 16-byte struct, the 8-byte
// array header and the text: 34 for a text of 10 bytes.
UpdateService::TextCallback TextReply(Context context, uint32_t ordinal) {
  return base::BindOnce(
      [](Context context, uint32_t ordinal, const std::string& text) {
        Message reply = context->CreateReply(ordinal, 24 + text.size());
        WriteTextParams(reply, text);
        context->SendReply(reply);
      },
      std::move(context), ordinal);
}

// Works like TextReply for an integer result; the size is the fixed 16 bytes, as nothing is stored
// outside the struct.
base::OnceCallback<void(int32_t)> ResultReply(Context context,
                                              uint32_t ordinal) {
  return base::BindOnce(
      [](Context context, uint32_t ordinal, int32_t result) {
        Message reply = context->CreateReply(ordinal, 16);
        WriteResultParams(reply, result);
        context->SendReply(reply);
      },
      std::move(context), ordinal);
}

// The reply is only a header of 8 bytes; sending it tells the client that the work was answered.
base::OnceClosure EmptyReply(Context context, uint32_t ordinal) {
  return base::BindOnce(
      [](Context context, uint32_t ordinal) {
        Message reply = context->CreateReply(ordinal, 8);
        WriteEmptyParams(reply);
        context->SendReply(reply);
      },
      std::move(context), ordinal);
}

// Moves the endpoint into the reply. The implementation has to keep its own end of the pipe before
// running this callback if it wants to report anything through it.
UpdateService::ObserverCallback ObserverReply(Context context,
                                              uint32_t ordinal) {
  return base::BindOnce(
      [](Context context, uint32_t ordinal,
         mojo::PendingReceiverEndpoint observer) {
        Message reply = context->CreateReply(ordinal, 16);
        WriteObserverParams(reply, std::move(observer));
        context->SendReply(reply);
      },
      std::move(context), ordinal);
}

// Reads a string added in a later struct version. In a version 1 Update struct, 40 bytes long, the
// language offset 40 would lie just past the end, so the version test must come before the read.
std::optional<std::string> LanguageAt(const uint8_t* params,
                                      uint32_t since_version,
                                      size_t offset) {
  if (VersionOf(params) < since_version)
    return std::nullopt;
  return mojo::ReadOptionalString(params + offset);
}

}  // namespace

// Looks the message up by its name, which in Mojo is the method's ordinal. An ordinal without a
// row gives nullopt rather than a zero hash.
std::optional<uint32_t> TraceHashOf(std::span<const MethodTrace> table,
                                    const mojo::Message& message) {
  if (const MethodTrace* trace = mojo::FindMethodTrace(table, message.name()))
    return trace->hash;
  return std::nullopt;
}

// updater.mojom.UpdateService

bool UpdateService::RequestValidator_::Accept(Message* message) {
  // This check has to come before the stub sees the message: the stub follows pointers and reads
  // offsets without testing them again.
  return mojo::ValidateRequestByTable(message, Name_, kUpdateServiceTable);
}

bool UpdateService::ResponseValidator_::Accept(Message* message) {
  // The same table serves replies, through its second column. The readers rely on this check just
  // as the stub relies on the request check.
  return mojo::ValidateResponseByTable(message, Name_, kUpdateServiceTable);
}

base::sequence_manager::IpcMethodInfoFunction
UpdateService::MessageToMethodInfo_(Message& message) {
  // The trace table is a template argument, so the function returned is tied to this interface's
  // table at compile time.
  return mojo::MethodInfoOf<kUpdateServiceTraces,
                            std::size(kUpdateServiceTraces)>(message);
}

const char* UpdateService::MessageToMethodName_(Message& message) {
  return MethodNameOf(message);
}

std::span<const MethodTrace> UpdateService::Traces_() {
  return kUpdateServiceTraces;
}

Message BuildEmptyRequest(uint32_t ordinal) {
  // All requests built here expect a reply except CancelInstalls, which has no reply validator in
  // the table.
  Message message = NewRequest(ordinal, ordinal != ord::kCancelInstalls);
  WriteEmptyParams(message);
  return message;
}

// Written as version 4, the first with the reason field. The native reason is converted to its
// wire value here, and the stub applies the opposite conversions.
Message BuildFetchPoliciesRequest(int native_reason) {
  Message message = NewRequest(ord::kFetchPolicies, true);
  const size_t params = AllocateStruct(message, 16, 4);
  Put<int32_t>(message, params + 8,
               static_cast<int32_t>(ConvertFetchPoliciesReason(native_reason)));
  return message;
}

// Takes the registration by reference and leaves it alone, whereas the proxy's RegisterApp
// consumes its argument.
Message BuildRegisterAppRequest(const RegistrationRequest& registration) {
  Message message = NewRequest(ord::kRegisterApp, true);
  const size_t params = AllocateStruct(message, 16, 0);
  SerializeRegistrationRequest(&registration, message, params + 8);
  return message;
}

// Always writes the newest layout, 48 bytes at version 3, even without a language. The offsets
// must agree with UpdateParams and with the stub's kUpdate case.
Message BuildUpdateRequest(const std::string& app_id,
                           const std::string& install_data_index,
                           Priority priority,
                           PolicySameVersionUpdate policy,
                           bool check_only,
                           const std::optional<std::string>& language) {
  Message message = NewRequest(ord::kUpdate, true);
  const size_t params = AllocateStruct(message, 48, 3);
  WriteString(message, params + 8, app_id);
  WriteString(message, params + 16, install_data_index);
  Put<int32_t>(message, params + 24, static_cast<int32_t>(priority));
  Put<int32_t>(message, params + 28, static_cast<int32_t>(policy));
  // A Mojo bool is one bit. This is the only one in the struct, so it takes bit 0 of byte 32, and
  // the stub masks with 1 to read it.
  Put<uint8_t>(message, params + 32, check_only ? 1 : 0);
  WriteOptionalString(message, params + 40, language);
  return message;
}

// The registration and both strings are appended in field order, matching the order in which
// InstallParams visits them. Offsets 36 to 39, behind the priority, are padding.
Message BuildInstallRequest(const RegistrationRequest& registration,
                            const std::string& client_install_data,
                            const std::string& install_data_index,
                            Priority priority,
                            const std::optional<std::string>& language) {
  Message message = NewRequest(ord::kInstall, true);
  const size_t params = AllocateStruct(message, 48, 3);
  SerializeRegistrationRequest(&registration, message, params + 8);
  WriteString(message, params + 16, client_install_data);
  WriteString(message, params + 24, install_data_index);
  Put<int32_t>(message, params + 32, static_cast<int32_t>(priority));
  WriteOptionalString(message, params + 40, language);
  return message;
}

// Built without the response flag, so it arrives at the stub's Accept and the sender gets no
// confirmation.
Message BuildCancelInstallsRequest(const std::string& app_id) {
  Message message = NewRequest(ord::kCancelInstalls, false);
  WriteString(message, AllocateStruct(message, 16, 0) + 8, app_id);
  return message;
}

// The path goes into its own record and is checked by ValidateFilePathRecord, not as a string. The
// four strings around it are required fields, so an unused one is sent as an empty string and not
// as null.
Message BuildRunInstallerRequest(const std::string& app_id,
                                 const base::FilePath& installer_path,
                                 const std::string& install_args,
                                 const std::string& install_data,
                                 const std::string& install_settings,
                                 const std::optional<std::string>& language) {
  Message message = NewRequest(ord::kRunInstaller, true);
  const size_t params = AllocateStruct(message, 56, 3);
  WriteString(message, params + 8, app_id);
  WritePath(message, params + 16, installer_path);
  WriteString(message, params + 24, install_args);
  WriteString(message, params + 32, install_data);
  WriteString(message, params + 40, install_settings);
  WriteOptionalString(message, params + 48, language);
  return message;
}

// The two enums share one 8-byte slot, priority at offset 16 and policy at 20, which keeps the
// language pointer at 24 aligned to 8.
Message BuildCheckForUpdateRequest(const std::string& app_id,
                                   Priority priority,
                                   PolicySameVersionUpdate policy,
                                   const std::optional<std::string>& language) {
  Message message = NewRequest(ord::kCheckForUpdate, true);
  const size_t params = AllocateStruct(message, 32, 3);
  WriteString(message, params + 8, app_id);
  Put<int32_t>(message, params + 16, static_cast<int32_t>(priority));
  Put<int32_t>(message, params + 20, static_cast<int32_t>(policy));
  WriteOptionalString(message, params + 24, language);
  return message;
}

// Serves the methods that answer with text, so the ordinal is a parameter. It must be the ordinal
// of the request, since the reply is validated by its own name.
Message BuildTextReply(uint32_t ordinal,
                       uint64_t request_id,
                       const std::string& text) {
  Message message = NewReply(ordinal, request_id);
  WriteTextParams(message, text);
  return message;
}

// Produces the same bytes as the callback from ResultReply, since both write the payload with
// WriteResultParams.
Message BuildResultReply(uint32_t ordinal,
                         uint64_t request_id,
                         int32_t result) {
  Message message = NewReply(ordinal, request_id);
  WriteResultParams(message, result);
  return message;
}

Message BuildEmptyReply(uint32_t ordinal, uint64_t request_id) {
  Message message = NewReply(ordinal, request_id);
  WriteEmptyParams(message);
  return message;
}

// Needs no ordinal from the caller because GetAppStates is the only method with this reply layout.
Message BuildAppStatesReply(uint64_t request_id,
                            const std::vector<AppState>& states) {
  Message message = NewReply(ord::kGetAppStates, request_id);
  WriteAppStatesParams(message, states);
  return message;
}

// Takes the endpoint by value and moves it into the message, so a reply built here can hand it
// over only once.
Message BuildObserverReply(uint32_t ordinal,
                           uint64_t request_id,
                           mojo::PendingReceiverEndpoint observer) {
  Message message = NewReply(ordinal, request_id);
  WriteObserverParams(message, std::move(observer));
  return message;
}

// The state is taken by reference, so this reply has one even though the stub's callback works
// from a unique_ptr.
Message BuildUpdaterStateReply(uint64_t request_id, const UpdaterState& state) {
  Message message = NewReply(ord::kGetUpdaterState, request_id);
  WriteUpdaterStateParams(message, state);
  return message;
}

// The pattern of the calls below: build the message, then send it with a reader that owns the
// callback. The reader must match the reply column of the table, here text.
void UpdateServiceProxy::GetVersion(UpdateService::TextCallback callback) {
  Message message = BuildEmptyRequest(ord::kGetVersion);
  mojo::SendMojoMessageWithResponder(
      *client_, message, std::make_unique<TextReader>(std::move(callback)));
}

void UpdateServiceProxy::FetchPolicies(int reason,
                                       UpdateService::ResultCallback callback) {
  Message message = BuildFetchPoliciesRequest(reason);
  mojo::SendMojoMessageWithResponder(
      *client_, message, std::make_unique<ResultReader>(std::move(callback)));
}

void UpdateServiceProxy::RegisterApp(
    std::unique_ptr<RegistrationRequest> registration,
    UpdateService::ResultCallback callback) {
  // Serializes straight from the pointer it was given. RegisterAppParams does not allow a null
  // registration field, so callers have to pass a real object.
  Message message = NewRequest(ord::kRegisterApp, true);
  SerializeRegistrationRequest(registration.get(), message,
                               AllocateStruct(message, 16, 0) + 8);
  // The message holds the serialized form by now, so the object can go before the send.
  registration.reset();
  mojo::SendMojoMessageWithResponder(
      *client_, message, std::make_unique<ResultReader>(std::move(callback)));
}

void UpdateServiceProxy::GetAppStates(
    UpdateService::AppStatesCallback callback) {
  Message message = BuildEmptyRequest(ord::kGetAppStates);
  mojo::SendMojoMessageWithResponder(
      *client_, message,
      std::make_unique<AppStatesReader>(std::move(callback)));
}

// The callback runs when the reply arrives, which is when the server's implementation has run its
// own closure, not when the message is sent.
void UpdateServiceProxy::RunPeriodicTasks(base::OnceClosure callback) {
  Message message = BuildEmptyRequest(ord::kRunPeriodicTasks);
  mojo::SendMojoMessageWithResponder(
      *client_, message, std::make_unique<EmptyReader>(std::move(callback)));
}

// The callback receives an endpoint rather than an outcome.
void UpdateServiceProxy::UpdateAll(UpdateService::ObserverCallback callback) {
  Message message = BuildEmptyRequest(ord::kUpdateAll);
  mojo::SendMojoMessageWithResponder(
      *client_, message, std::make_unique<ObserverReader>(std::move(callback)));
}

void UpdateServiceProxy::Update(const std::string& app_id,
                                const std::string& install_data_index,
                                Priority priority,
                                PolicySameVersionUpdate policy,
                                bool check_only,
                                const std::optional<std::string>& language,
                                UpdateService::ObserverCallback callback) {
  Message message = BuildUpdateRequest(app_id, install_data_index, priority,
                                       policy, check_only, language);
  mojo::SendMojoMessageWithResponder(
      *client_, message, std::make_unique<ObserverReader>(std::move(callback)));
}

// Lays out the same struct as BuildInstallRequest but works from an owned registration and frees
// it before sending. A change to one of the two layouts must be made in the other as well.
void UpdateServiceProxy::Install(
    std::unique_ptr<RegistrationRequest> registration,
    const std::string& client_install_data,
    const std::string& install_data_index,
    Priority priority,
    const std::optional<std::string>& language,
    UpdateService::ObserverCallback callback) {
  Message message = NewRequest(ord::kInstall, true);
  const size_t params = AllocateStruct(message, 48, 3);
  SerializeRegistrationRequest(registration.get(), message, params + 8);
  WriteString(message, params + 16, client_install_data);
  WriteString(message, params + 24, install_data_index);
  Put<int32_t>(message, params + 32, static_cast<int32_t>(priority));
  WriteOptionalString(message, params + 40, language);
  registration.reset();
  mojo::SendMojoMessageWithResponder(
      *client_, message, std::make_unique<ObserverReader>(std::move(callback)));
}

void UpdateServiceProxy::CancelInstalls(const std::string& app_id) {
  Message message = BuildCancelInstallsRequest(app_id);
  // Sent without a responder, in keeping with the missing response flag; a reader here would wait
  // for a reply the interface does not define.
  mojo::SendMojoMessage(*client_, message);
}

void UpdateServiceProxy::RunInstaller(
    const std::string& app_id,
    const base::FilePath& installer_path,
    const std::string& install_args,
    const std::string& install_data,
    const std::string& install_settings,
    const std::optional<std::string>& language,
    UpdateService::ObserverCallback callback) {
  Message message =
      BuildRunInstallerRequest(app_id, installer_path, install_args,
                               install_data, install_settings, language);
  mojo::SendMojoMessageWithResponder(
      *client_, message, std::make_unique<ObserverReader>(std::move(callback)));
}

void UpdateServiceProxy::CheckForUpdate(
    const std::string& app_id,
    Priority priority,
    PolicySameVersionUpdate policy,
    const std::optional<std::string>& language,
    UpdateService::ObserverCallback callback) {
  Message message =
      BuildCheckForUpdateRequest(app_id, priority, policy, language);
  mojo::SendMojoMessageWithResponder(
      *client_, message, std::make_unique<ObserverReader>(std::move(callback)));
}

// The request is an empty struct; all the data is in the reply, which UpdaterStateReader decodes.
void UpdateServiceProxy::GetUpdaterState(
    UpdateService::UpdaterStateCallback callback) {
  Message message = BuildEmptyRequest(ord::kGetUpdaterState);
  mojo::SendMojoMessageWithResponder(
      *client_, message,
      std::make_unique<UpdaterStateReader>(std::move(callback)));
}

void UpdateServiceProxy::GetPoliciesJson(UpdateService::TextCallback callback) {
  Message message = BuildEmptyRequest(ord::kGetPoliciesJson);
  mojo::SendMojoMessageWithResponder(
      *client_, message, std::make_unique<TextReader>(std::move(callback)));
}

// Receives the requests that expect no reply, of which this interface has one. Returning false
// tells the caller that the message was not handled.
bool UpdateServiceStub::Accept(Message* message) {
  if (message->name() != ord::kCancelInstalls)
    return false;
  impl_->CancelInstalls(ReadString(message->payload() + 8));
  return true;
}

// Dispatches the requests that expect a reply. Arguments are decoded before the implementation is
// called, and it gets a callback that owns the responder context, so it may answer during the call
// or later.
bool UpdateServiceStub::AcceptWithReply(
    Message* message,
    std::unique_ptr<mojo::MessageReceiverWithStatus> responder) {
  const uint32_t ordinal = message->name();
  const uint8_t* params = message->payload();
  // Takes over the responder for whichever case follows. Each case moves the context into its
  // callback, so it can be used only once per message.
  auto context =
      std::make_unique<mojo::ResponderContext>(*message, std::move(responder));
  switch (ordinal) {
    case ord::kGetVersion:
      impl_->GetVersion(TextReply(std::move(context), ordinal));
      return true;
    case ord::kFetchPolicies: {
      // A sender older than version 4 has no reason field, and offset 8 would lie beyond its
      // 8-byte struct; 0 stands in for it.
      const int32_t wire =
          VersionOf(params) >= 4 ? ReadAt<int32_t>(params, 8) : 0;
      impl_->FetchPolicies(
          ConvertFetchPoliciesReasonFromWire(PolicyFetchReasonFromWire(wire)),
          ResultReply(std::move(context), ordinal));
      return true;
    }
    case ord::kRegisterApp: {
      std::unique_ptr<RegistrationRequest> registration;
      // The record is decoded into an owned object, which the implementation keeps after the
      // message is gone.
      ReadRegistrationRequest(mojo::DecodePointer(params + 8), &registration);
      impl_->RegisterApp(std::move(registration),
                         ResultReply(std::move(context), ordinal));
      return true;
    }
    case ord::kGetAppStates:
      impl_->GetAppStates(base::BindOnce(
          [](Context context, std::vector<AppState> states) {
            // The size given for the reply is a fixed 64, not computed from the list; the
            // serializer appends the entries after the 16-byte struct.
            Message reply = context->CreateReply(ord::kGetAppStates, 64);
            WriteAppStatesParams(reply, states);
            context->SendReply(reply);
          },
          std::move(context)));
      return true;
    case ord::kRunPeriodicTasks:
      impl_->RunPeriodicTasks(EmptyReply(std::move(context), ordinal));
      return true;
    case ord::kUpdateAll:
      impl_->UpdateAll(ObserverReply(std::move(context), ordinal));
      return true;
    case ord::kUpdate:
      // Fields of later versions are read under a version test: check_only is false below version
      // 1, and the language is nullopt below version 3. Integers go through the FromWire
      // conversions before they reach the implementation as enums.
      impl_->Update(
          ReadString(params + 8), ReadString(params + 16),
          PriorityFromWire(ReadAt<int32_t>(params, 24)),
          PolicySameVersionUpdateFromWire(ReadAt<int32_t>(params, 28)),
          VersionOf(params) >= 1 && (params[32] & 1) != 0,
          LanguageAt(params, 3, 40),
          ObserverReply(std::move(context), ordinal));
      return true;
    case ord::kInstall: {
      std::unique_ptr<RegistrationRequest> registration;
      ReadRegistrationRequest(mojo::DecodePointer(params + 8), &registration);
      // The offsets repeat those of BuildInstallRequest: strings at 16 and 24, priority at 32,
      // language at 40. Only the language depends on the version.
      impl_->Install(std::move(registration), ReadString(params + 16),
                     ReadString(params + 24),
                     PriorityFromWire(ReadAt<int32_t>(params, 32)),
                     LanguageAt(params, 3, 40),
                     ObserverReply(std::move(context), ordinal));
      return true;
    }
    case ord::kRunInstaller:
      // Here the language sits at offset 48, not 40 as in Update and Install, because five
      // pointers come before it.
      impl_->RunInstaller(ReadString(params + 8), ReadPath(params + 16),
                          ReadString(params + 24), ReadString(params + 32),
                          ReadString(params + 40), LanguageAt(params, 3, 48),
                          ObserverReply(std::move(context), ordinal));
      return true;
    case ord::kCheckForUpdate:
      impl_->CheckForUpdate(
          ReadString(params + 8), PriorityFromWire(ReadAt<int32_t>(params, 16)),
          PolicySameVersionUpdateFromWire(ReadAt<int32_t>(params, 20)),
          LanguageAt(params, 3, 24),
          ObserverReply(std::move(context), ordinal));
      return true;
    case ord::kGetUpdaterState:
      impl_->GetUpdaterState(base::BindOnce(
          [](Context context, std::unique_ptr<UpdaterState> state) {
            Message reply = context->CreateReply(ord::kGetUpdaterState, 64);
            // The state field is required by UpdaterStateReplyParams, so the implementation has to
            // run this callback with a state and not with null.
            SerializeUpdaterState(state.get(), reply,
                                  AllocateStruct(reply, 16, 0) + 8);
            // Frees the state once it is serialized; the reply no longer needs it.
            state.reset();
            context->SendReply(reply);
          },
          std::move(context)));
      return true;
    case ord::kGetPoliciesJson:
      impl_->GetPoliciesJson(TextReply(std::move(context), ordinal));
      return true;
  }
  // Reached only for an ordinal without a case, including CancelInstalls, which belongs to Accept.
  return false;
}

// updater.mojom.StateChangeObserver

bool StateChangeObserver::RequestValidator_::Accept(Message* message) {
  // Only requests are validated for this interface, as neither of its messages has a reply.
  return mojo::ValidateRequestByTable(message, Name_, kObserverTable);
}

base::sequence_manager::IpcMethodInfoFunction
StateChangeObserver::MessageToMethodInfo_(Message& message) {
  return mojo::MethodInfoOf<kObserverTraces, std::size(kObserverTraces)>(
      message);
}

const char* StateChangeObserver::MessageToMethodName_(Message& message) {
  // Gives the general label for the direction, which for these one-way messages is the one for a
  // received message.
  return MethodNameOf(message);
}

std::span<const MethodTrace> StateChangeObserver::Traces_() {
  return kObserverTraces;
}

// Works on a borrowed state, unlike the proxy method of the same purpose, which owns and frees its
// argument. Both write the state pointer at offset 8 of a 16-byte struct.
Message BuildOnStateChangeRequest(const UpdateState& state) {
  Message message =
      NewRequest(StateChangeObserver::kOnStateChangeOrdinal, false);
  SerializeUpdateState(&state, message, AllocateStruct(message, 16, 0) + 8);
  return message;
}

// Takes the code as a plain integer, so the caller does the conversion from the enum.
Message BuildOnCompleteRequest(int32_t result) {
  Message message = NewRequest(StateChangeObserver::kOnCompleteOrdinal, false);
  Put<int32_t>(message, AllocateStruct(message, 16, 0) + 8, result);
  return message;
}

// Sends without waiting: the caller does not learn whether or when the observer handled the state.
void StateChangeObserverProxy::OnStateChange(
    std::unique_ptr<UpdateState> state) {
  Message message =
      NewRequest(StateChangeObserver::kOnStateChangeOrdinal, false);
  SerializeUpdateState(state.get(), message,
                       AllocateStruct(message, 16, 0) + 8);
  state.reset();
  mojo::SendMojoMessage(*client_, message);
}

void StateChangeObserverProxy::OnComplete(
    updater::UpdateService::Result result) {
  // The enum travels as its integer value and is turned back by ResultFromWire in the stub, so
  // changing the enum's numbers would change what the other side understands.
  Message message = BuildOnCompleteRequest(static_cast<int32_t>(result));
  mojo::SendMojoMessage(*client_, message);
}

// Both observer messages arrive here, since neither expects a reply. The state is decoded into an
// object that the implementation then owns.
bool StateChangeObserverStub::Accept(Message* message) {
  const uint8_t* params = message->payload();
  switch (message->name()) {
    case StateChangeObserver::kOnStateChangeOrdinal: {
      std::unique_ptr<UpdateState> state;
      ReadUpdateState(mojo::DecodePointer(params + 8), &state);
      impl_->OnStateChange(std::move(state));
      return true;
    }
    case StateChangeObserver::kOnCompleteOrdinal:
      impl_->OnComplete(ResultFromWire(ReadAt<int32_t>(params, 8)));
      return true;
  }
  return false;
}

bool StateChangeObserverStub::AcceptWithReply(
    Message* message,
    std::unique_ptr<mojo::MessageReceiverWithStatus> responder) {
  // No observer method has a reply, so such a message is refused and the responder is dropped
  // unused.
  return false;
}

// updater.mojom.UpdateServiceInternal

bool UpdateServiceInternal::RequestValidator_::Accept(Message* message) {
  return mojo::ValidateRequestByTable(message, Name_, kInternalTable);
}

bool UpdateServiceInternal::ResponseValidator_::Accept(Message* message) {
  // Replies to both methods are checked as empty structs, which suits EmptyReader, as it reads no
  // payload.
  return mojo::ValidateResponseByTable(message, Name_, kInternalTable);
}

base::sequence_manager::IpcMethodInfoFunction
UpdateServiceInternal::MessageToMethodInfo_(Message& message) {
  return mojo::MethodInfoOf<kInternalTraces, std::size(kInternalTraces)>(
      message);
}

const char* UpdateServiceInternal::MessageToMethodName_(Message& message) {
  return MethodNameOf(message);
}

std::span<const MethodTrace> UpdateServiceInternal::Traces_() {
  return kInternalTraces;
}

void UpdateServiceInternalProxy::Run(base::OnceClosure callback) {
  // Run and Hello send the same empty struct and differ only in the ordinal, by which the stub
  // chooses the method.
  Message message = NewRequest(UpdateServiceInternal::kRunOrdinal, true);
  WriteEmptyParams(message);
  mojo::SendMojoMessageWithResponder(
      *client_, message, std::make_unique<EmptyReader>(std::move(callback)));
}

void UpdateServiceInternalProxy::Hello(base::OnceClosure callback) {
  Message message = NewRequest(UpdateServiceInternal::kHelloOrdinal, true);
  WriteEmptyParams(message);
  mojo::SendMojoMessageWithResponder(
      *client_, message, std::make_unique<EmptyReader>(std::move(callback)));
}

bool UpdateServiceInternalStub::Accept(Message* message) {
  // Both methods of this interface expect a reply, so a one-way message has no handler.
  return false;
}

// The requests have no arguments to decode, so only the ordinal is looked at. The implementation
// ends the call by running the closure, which sends the empty reply.
bool UpdateServiceInternalStub::AcceptWithReply(
    Message* message,
    std::unique_ptr<mojo::MessageReceiverWithStatus> responder) {
  const uint32_t ordinal = message->name();
  auto context =
      std::make_unique<mojo::ResponderContext>(*message, std::move(responder));
  switch (ordinal) {
    case UpdateServiceInternal::kRunOrdinal:
      impl_->Run(EmptyReply(std::move(context), ordinal));
      return true;
    case UpdateServiceInternal::kHelloOrdinal:
      impl_->Hello(EmptyReply(std::move(context), ordinal));
      return true;
  }
  return false;
}

}  // namespace updater::mojom

namespace ferrow::mojom {
namespace {

using mojo::Message;
using mojo::ValidationContext;
using updater::mojom::MethodTrace;

// The reply of both methods below: an 8-byte header, a 4-byte result and 4 bytes of padding.
bool ResultParams(const void* data, ValidationContext* context) {
  return mojo::ValidateStructHeader(data, 16, context);
}

// Requires a dictionary record that is not null. An empty dictionary is still sent as a record,
// which keeps it distinct from a missing one.
bool SetPrefsParams(const void* data, ValidationContext* context) {
  return mojo::ValidateStructHeader(data, 16, context) &&
         mojo::ValidatePointerField(
             static_cast<const uint8_t*>(data) + 8, false, 1,
             mojo::ValidateDictionaryValueRecord, context);
}

// Same shape as SetPrefsParams, a single required pointer at offset 8, but the record behind it
// holds a list.
bool SendLogMessagesParams(const void* data, ValidationContext* context) {
  return mojo::ValidateStructHeader(data, 16, context) &&
         mojo::ValidatePointerField(static_cast<const uint8_t*>(data) + 8,
                                    false, 1, mojo::ValidateListValueRecord,
                                    context);
}

// Row order stands for the ordinal here too, so the SetPrefs row has to stay ahead of the
// SendLogMessages row.
constexpr mojo::DenseValidationRow kFerrowTable[] = {
    {SetPrefsParams, ResultParams},
    {SendLogMessagesParams, ResultParams},
};

constexpr MethodTrace kFerrowTraces[] = {
    {FerrowUpdateService::kSetPrefsOrdinal,
     "ferrow::mojom::FerrowUpdateService::SetPrefs", 0x57823DB3},
    {FerrowUpdateService::kSendLogMessagesOrdinal,
     "ferrow::mojom::FerrowUpdateService::SendLogMessages", 0x4097EBD3},
};

// Size of a Mojo union stored inline: size and tag in the first 8 bytes, the value or a pointer to
// it in the other 8. It is the step between elements of a value array.
constexpr size_t kUnionSize = 16;

uint32_t ReadU32(const uint8_t* data) {
  uint32_t value;
  memcpy(&value, data, sizeof(value));
  return value;
}

// Of a validated dictionary record {header, map}; false when a value
// cannot be read (a number that is not finite).
bool ReadDictRecord(const uint8_t* record, base::Value::Dict* out) {
  // Follows two levels of pointers: the record leads to the map, and the map has a pointer to the
  // keys at offset 8 and one to the values at offset 16.
  const uint8_t* map = mojo::DecodePointer(record + 8);
  const uint8_t* keys = mojo::DecodePointer(map + 8);
  const uint8_t* values = mojo::DecodePointer(map + 16);
  // Array headers hold the byte size at 0 and the element count at 4. The count of the keys is
  // used for the values too, so both arrays must have the same length, which has to be settled
  // before this runs.
  const uint32_t n = ReadU32(keys + 4);
  for (uint32_t i = 0; i < n; ++i) {
    base::Value value;
    // Entries read so far stay in the output, so a caller must discard it when this returns false.
    if (!mojo::ReadValue(values + 8 + kUnionSize * i, &value))
      return false;
    // Keys are 8-byte pointers and values 16-byte unions, both behind an 8-byte header: for i = 2
    // the key pointer is at 24 and the value at 40. If a key occurs twice, Set keeps the later
    // value.
    out->Set(mojo::ReadByteArray(mojo::DecodePointer(keys + 8 + 8 * size_t{i})),
             std::move(value));
  }
  return true;
}

// Needs one pointer step less than the dictionary, because the record points directly to the array
// of values. Order is kept, and a failure leaves the elements before it in the output.
bool ReadListRecord(const uint8_t* record, base::Value::List* out) {
  const uint8_t* array = mojo::DecodePointer(record + 8);
  const uint32_t n = ReadU32(array + 4);
  for (uint32_t i = 0; i < n; ++i) {
    base::Value value;
    if (!mojo::ReadValue(array + 8 + kUnionSize * i, &value))
      return false;
    out->Append(std::move(value));
  }
  return true;
}

// Owns the caller's callback and runs it at most once, with the raw integer at offset 8. If no
// reply arrives, the callback is destroyed without running.
class ResultReader : public mojo::MessageSink {
 public:
  explicit ResultReader(FerrowUpdateService::ResultCallback callback)
      : callback_(std::move(callback)) {}
  bool Accept(Message* message) override {
    int32_t result;
    memcpy(&result, message->payload() + 8, sizeof(result));
    if (callback_)
      std::move(callback_).Run(result);
    return true;
  }

 private:
  FerrowUpdateService::ResultCallback callback_;
};

// Packs the responder context into the callback for the implementation, so the reply can be sent
// after dispatch has returned. The ordinal is bound with it because both methods share this
// function.
FerrowUpdateService::ResultCallback ResultReply(
    std::unique_ptr<mojo::ResponderContext> context,
    uint32_t ordinal) {
  return base::BindOnce(
      [](std::unique_ptr<mojo::ResponderContext> context, uint32_t ordinal,
         int32_t result) {
        Message reply = context->CreateReply(ordinal, 16);
        reply.payload_buffer()->Write<int32_t>(
            updater::mojom::AllocateStruct(reply, 16, 0) + 8, result);
        context->SendReply(reply);
      },
      std::move(context), ordinal);
}

}  // namespace

bool FerrowUpdateService::RequestValidator_::Accept(Message* message) {
  return mojo::ValidateRequestByTable(message, Name_, kFerrowTable);
}

bool FerrowUpdateService::ResponseValidator_::Accept(Message* message) {
  return mojo::ValidateResponseByTable(message, Name_, kFerrowTable);
}

base::sequence_manager::IpcMethodInfoFunction
FerrowUpdateService::MessageToMethodInfo_(Message& message) {
  return mojo::MethodInfoOf<kFerrowTraces, std::size(kFerrowTraces)>(message);
}

const char* FerrowUpdateService::MessageToMethodName_(Message& message) {
  return message.has_flag(mojo::kMessageIsResponse) ? "Receive mojo reply"
                                                    : "Receive mojo message";
}

std::span<const MethodTrace> FerrowUpdateService::Traces_() {
  return kFerrowTraces;
}

// Writes three objects in a chain: the parameter struct points to the dictionary record, and the
// record to the map.
Message BuildSetPrefsRequest(const base::Value::Dict& prefs) {
  Message message(FerrowUpdateService::kSetPrefsOrdinal,
                  mojo::kMessageExpectsResponse, 64);
  // The outer struct must be allocated first, since the receiver takes the start of the payload
  // for the parameters. Mojo pointers are stored as forward distances from the field itself: with
  // the structs at 0 and 16, the field at 8 holds 8.
  const size_t params = updater::mojom::AllocateStruct(message, 16, 0);
  const size_t record = updater::mojom::AllocateStruct(message, 16, 0);
  message.payload_buffer()->WritePointer(params + 8, record);
  const size_t map = mojo::SerializeValueDict(prefs, message);
  // This pointer can be filled in only now, as the map's position is not known until it has been
  // serialized.
  message.payload_buffer()->WritePointer(record + 8, map);
  return message;
}

// Builds the same chain as BuildSetPrefsRequest, with the array of values in the place of the map.
Message BuildSendLogMessagesRequest(const base::Value::List& messages) {
  Message message(FerrowUpdateService::kSendLogMessagesOrdinal,
                  mojo::kMessageExpectsResponse, 64);
  const size_t params = updater::mojom::AllocateStruct(message, 16, 0);
  const size_t record = updater::mojom::AllocateStruct(message, 16, 0);
  message.payload_buffer()->WritePointer(params + 8, record);
  const size_t array = mojo::SerializeValueList(messages, message);
  message.payload_buffer()->WritePointer(record + 8, array);
  return message;
}

void FerrowUpdateServiceProxy::SetPrefs(
    base::Value::Dict prefs,
    FerrowUpdateService::ResultCallback callback) {
  Message message = BuildSetPrefsRequest(prefs);
  // Drops the values as soon as they are serialized, so that they are not held in memory alongside
  // the message during the send.
  prefs = base::Value::Dict();
  mojo::SendMojoMessageWithResponder(
      *client_, message, std::make_unique<ResultReader>(std::move(callback)));
}

void FerrowUpdateServiceProxy::SendLogMessages(
    base::Value::List messages,
    FerrowUpdateService::ResultCallback callback) {
  // The list is serialized in full before it is cleared on the next line; the two steps cannot
  // change places.
  Message message = BuildSendLogMessagesRequest(messages);
  messages = base::Value::List();
  mojo::SendMojoMessageWithResponder(
      *client_, message, std::make_unique<ResultReader>(std::move(callback)));
}

bool FerrowUpdateServiceStub::Accept(Message* message) {
  // Both methods expect a reply, so nothing is handled on this path.
  return false;
}

// Decodes the values first and builds the responder context only when that has succeeded. Unlike
// the updater stubs, this one can still fail on a message of valid layout, because a value itself
// may be unreadable.
bool FerrowUpdateServiceStub::AcceptWithReply(
    Message* message,
    std::unique_ptr<mojo::MessageReceiverWithStatus> responder) {
  const uint32_t ordinal = message->name();
  // Both methods keep their one pointer at offset 8, so it can be followed before the ordinal is
  // examined. What it leads to, a dictionary or a list record, depends on the case.
  const uint8_t* record = mojo::DecodePointer(message->payload() + 8);
  switch (ordinal) {
    case FerrowUpdateService::kSetPrefsOrdinal: {
      base::Value::Dict prefs;
      // Leaving the switch here leads to the error report below. The partly filled dictionary is
      // destroyed and the implementation is not called.
      if (!ReadDictRecord(record, &prefs))
        break;
      impl_->SetPrefs(std::move(prefs),
                      ResultReply(std::make_unique<mojo::ResponderContext>(
                                      *message, std::move(responder)),
                                  ordinal));
      return true;
    }
    case FerrowUpdateService::kSendLogMessagesOrdinal: {
      base::Value::List messages;
      // A single unreadable entry rejects the whole batch, so the implementation does not see a
      // shortened list.
      if (!ReadListRecord(record, &messages))
        break;
      impl_->SendLogMessages(
          std::move(messages),
          ResultReply(std::make_unique<mojo::ResponderContext>(
                          *message, std::move(responder)),
                      ordinal));
      return true;
    }
    default:
      // An unknown ordinal returns at once and is not reported as a deserialization error.
      return false;
  }
  // Reached only by the two breaks above, when a value could not be read. The responder has not
  // been moved at this point, so no reply is sent from here.
  mojo::ReportMethodDeserializationError(
      message, mojo::ValidationError::kDeserializationFailed,
      FerrowUpdateService::Name_, ordinal, false);
  return false;
}

}  // namespace ferrow::mojom
