// The wire form of the records and enums that the updater's mojom
// interfaces carry: registration requests and application states (every
// version), update states, the updater's state with its time records, the
// policy-fetch reason, and the range checks a receiver applies to enums.
// The codec works directly on the system's records, whose fields are the
// wire structs' fields in the same order.
#ifndef BRISEL_UPDATER_IPC_MOJOM_RECORDS_H_
#define BRISEL_UPDATER_IPC_MOJOM_RECORDS_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/time/time.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/update_service.h"
#include "mojo/public/cpp/bindings/message.h"
#include "mojo/public/cpp/bindings/validation_context.h"

namespace updater::mojom {

enum class PolicyFetchReason : int32_t {
  kUnspecified = 0,
  kOnDemandCheck = 1,
  kPeriodicTasks = 2,
};

// The update service's native codes 0, 22 and 18 to the wire; any other
// code is a programming error.
PolicyFetchReason ConvertFetchPoliciesReason(int native_reason);
// Back to the native code; the stub clamps unknown wire values first.
int ConvertFetchPoliciesReasonFromWire(PolicyFetchReason reason);

// What a receiver makes of an enum's int32, compared unsigned: a value
// outside the enumeration becomes its default, never an error.
UpdateState::State UpdateStateFromWire(int32_t value);
UpdateService::ErrorCategory ErrorCategoryFromWire(int32_t value);
UpdateService::Result ResultFromWire(int32_t value);
UpdateService::Priority PriorityFromWire(int32_t value);
UpdateService::PolicySameVersionUpdate PolicySameVersionUpdateFromWire(
    int32_t value);
PolicyFetchReason PolicyFetchReasonFromWire(int32_t value);

// The pieces the interfaces' writers and readers share with the records':
// a struct {size, version} at the end of the message, a string pointed to
// from `field` (an absent optional writes a null pointer), and a string
// read from its pointer field (null gives empty text).
size_t AllocateStruct(mojo::Message& message, uint32_t size, uint32_t version);
void WriteString(mojo::Message& message, size_t field, const std::string& text);
void WriteOptionalString(mojo::Message& message,
                         size_t field,
                         const std::optional<std::string>& text);
void WritePath(mojo::Message& message,
               size_t field,
               const base::FilePath& path);
std::string ReadString(const uint8_t* field);
base::FilePath ReadPath(const uint8_t* field);

// Struct sizes by version; senders write the newest.
inline constexpr uint32_t kRegistrationRequestSize = 144;
inline constexpr uint32_t kAppStateSize = 96;
inline constexpr uint32_t kUpdateStateSize = 80;
inline constexpr uint32_t kUpdaterStateSize = 40;
inline constexpr uint32_t kTimeRecordSize = 16;

// Encoders append the record (and, depth first, its strings and paths) to
// the message and point the pointer field at `field` to it; a null record
// writes a null pointer.
void SerializeRegistrationRequest(const RegistrationRequest* request,
                                  mojo::Message& message,
                                  size_t field);
void SerializeAppState(const AppState* state,
                       mojo::Message& message,
                       size_t field);
void SerializeUpdateState(const UpdateState* state,
                          mojo::Message& message,
                          size_t field);
void SerializeUpdaterState(const UpdaterState* state,
                           mojo::Message& message,
                           size_t field);
// An array of pointers, one AppState each, in the list's order.
void SerializeAppStateList(const std::vector<AppState>& states,
                           mojo::Message& message,
                           size_t field);
void SerializeTime(base::Time time, mojo::Message& message, size_t field);

// Decoders of validated structs; a null struct resets `out`. Optional
// fields of later versions are read only when the header's version has
// them.
void ReadRegistrationRequest(const uint8_t* data,
                             std::unique_ptr<RegistrationRequest>* out);
void ReadAppState(const uint8_t* data, std::unique_ptr<AppState>* out);
void ReadUpdateState(const uint8_t* data, std::unique_ptr<UpdateState>* out);
void ReadUpdaterState(const uint8_t* data, std::unique_ptr<UpdaterState>* out);
// Of a validated array of AppState pointers.
void ReadAppStateList(const uint8_t* array, std::vector<AppState>* out);
base::Time ReadTime(const uint8_t* record);

// Validators of the records behind a pointer (each claims its memory).
bool ValidateRegistrationRequestRecord(const void* data,
                                       mojo::ValidationContext* context);
bool ValidateAppStateRecord(const void* data, mojo::ValidationContext* context);
bool ValidateUpdateStateRecord(const void* data,
                               mojo::ValidationContext* context);
bool ValidateUpdaterStateRecord(const void* data,
                                mojo::ValidationContext* context);
bool ValidateTimeRecord(const void* data, mojo::ValidationContext* context);
// An array of non-null pointers to AppState structs.
bool ValidateAppStateArray(const void* data, mojo::ValidationContext* context);

}  // namespace updater::mojom

#endif  // BRISEL_UPDATER_IPC_MOJOM_RECORDS_H_
