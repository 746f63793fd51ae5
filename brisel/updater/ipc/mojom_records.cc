/*
 * Moves the updater's records to and from mojo message payloads, with each field at a fixed byte
 * offset. A writer reserves a struct, points the parent's field at it, then appends its strings,
 * paths and nested records and stores pointers to them. The readers follow pointers and counts
 * without checks of their own, so the matching validator must have accepted the bytes first.
 * Offsets are spelled out in writer, reader and validator alike, so a change of layout has to be
 * made in all three. Fields added to a struct later are read and validated only when the version
 * in its header covers them.
 */
#include "brisel/updater/ipc/mojom_records.h"

#include <string.h>

#include <optional>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/files/file_path.h"
#include "mojo/public/cpp/bindings/file_serialization.h"
#include "mojo/public/cpp/bindings/message_buffer.h"
#include "mojo/public/cpp/bindings/serialization.h"
#include "mojo/public/cpp/bindings/shared_record_validation.h"
#include "mojo/public/cpp/bindings/validation_util.h"

namespace updater::mojom {
namespace {

using mojo::Message;
using mojo::ValidationContext;

// Copies the bytes out instead of casting the pointer, so `offset` need not suit T's alignment and
// no aliasing rule is broken. T must be trivially copyable, and `sizeof(T)` bytes must be readable
// at `offset`: nothing here checks the bounds.
template <typename T>
T ReadAt(const uint8_t* data, size_t offset) {
  T value;
  memcpy(&value, data + offset, sizeof(value));
  return value;
}

// The null test has to come first: ReadPath answers an empty path for a null pointer, which would
// make an absent path look the same as one that was sent empty.
std::optional<base::FilePath> ReadOptionalPath(const uint8_t* field) {
  if (!mojo::DecodePointer(field))
    return std::nullopt;
  return ReadPath(field);
}

// Checks the pointer at `offset` and the byte array it leads to. With `nullable` false a null
// pointer fails the record; with true it passes and is read later as an absent value.
// `field_number` is the field's number in the record, not its offset, and numbers are also used up
// by plain values, which need no call here.
bool StringField(const uint8_t* data,
                 size_t offset,
                 bool nullable,
                 int field_number,
                 ValidationContext* context) {
  return mojo::ValidatePointerField(data + offset, nullable, field_number,
                                    mojo::ValidateByteArray, context);
}

// As StringField, but the target must be a file path record, the form that ReadPath hands on to
// `ReadFilePath`.
bool PathField(const uint8_t* data,
               size_t offset,
               bool nullable,
               int field_number,
               ValidationContext* context) {
  return mojo::ValidatePointerField(data + offset, nullable, field_number,
                                    mojo::ValidateFilePathRecord, context);
}

// Has the signature of a record validator so that ValidateUpdaterStateRecord can pass it as the
// check of what its list pointer leads to. Each element is in turn checked as a byte array.
bool ValidateStringArray(const void* array, ValidationContext* context) {
  static constexpr mojo::ContainerValidateParams kParams{};
  return mojo::ValidatePointerArray(array, kParams, mojo::ValidateByteArray,
                                    context);
}

}  // namespace

// Reserves `size` bytes and fills in the 8-byte struct header: size at 0, version at 4. Fields
// therefore start at offset 8. The result is an offset into the payload, not an address, so
// callers can go on using it after later appends, even if the buffer has to move to grow.
size_t AllocateStruct(mojo::Message& message, uint32_t size, uint32_t version) {
  mojo::MessageBuffer& buffer = *message.payload_buffer();
  const size_t offset = mojo::AllocateInMessageBuffer(buffer, size);
  buffer.Write<uint32_t>(offset, size);
  buffer.Write<uint32_t>(offset + 4, version);
  return offset;
}

// `field` is the payload offset of the pointer slot. An empty `text` still gets an array and a
// pointer to it, which the validators need: they refuse null in the required string fields.
void WriteString(mojo::Message& message,
                 size_t field,
                 const std::string& text) {
  const size_t target = mojo::SerializeString(message, text);
  message.payload_buffer()->WritePointer(field, target);
}

// Writes nothing for an absent text, so the slot must already be zero, which is the null pointer
// the reader takes as absent. A present but empty text is written and stays distinct from an
// absent one.
void WriteOptionalString(mojo::Message& message,
                         size_t field,
                         const std::optional<std::string>& text) {
  if (text)
    WriteString(message, field, *text);
}

void WritePath(mojo::Message& message,
               size_t field,
               const base::FilePath& path) {
  const size_t target = mojo::SerializeFilePath(path, message);
  message.payload_buffer()->WritePointer(field, target);
}

void WriteOptionalPath(mojo::Message& message,
                       size_t field,
                       const std::optional<base::FilePath>& path) {
  if (path)
    WritePath(message, field, *path);
}

// Null and empty both come back as an empty string. Fields where the difference matters are read
// through `mojo::ReadOptionalString` instead.
std::string ReadString(const uint8_t* field) {
  const uint8_t* array = mojo::DecodePointer(field);
  return array ? std::string(mojo::ReadByteArray(array)) : std::string();
}

base::FilePath ReadPath(const uint8_t* field) {
  base::FilePath path;
  if (const uint8_t* record = mojo::DecodePointer(field))
    mojo::ReadFilePath(record, &path);
  return path;
}

// Accepts exactly three native values: 0, which has no named constant here, and the two
// kFetchReason constants. The wire enum is mapped case by case, so its numbers need not equal the
// native ones.
PolicyFetchReason ConvertFetchPoliciesReason(int native_reason) {
  switch (native_reason) {
    case 0:
      return PolicyFetchReason::kUnspecified;
    case UpdateService::kFetchReasonOnDemand:
      return PolicyFetchReason::kOnDemandCheck;
    case UpdateService::kFetchReasonPeriodicTasks:
      return PolicyFetchReason::kPeriodicTasks;
  }
  // Any other native value is a caller's mistake and ends the process; the return below only gives
  // the function a value on every path.
  CHECK(false) << "policy-fetch reason " << native_reason;
  return PolicyFetchReason::kUnspecified;
}

// Reverse of ConvertFetchPoliciesReason. An enum value outside the three cases ends the process,
// so an integer from a message has to go through PolicyFetchReasonFromWire first, which turns for
// example 7 into kUnspecified, and that gives 0 here.
int ConvertFetchPoliciesReasonFromWire(PolicyFetchReason reason) {
  switch (reason) {
    case PolicyFetchReason::kUnspecified:
      return 0;
    case PolicyFetchReason::kOnDemandCheck:
      return UpdateService::kFetchReasonOnDemand;
    case PolicyFetchReason::kPeriodicTasks:
      return UpdateService::kFetchReasonPeriodicTasks;
  }
  CHECK(false) << "wire policy-fetch reason " << static_cast<int>(reason);
  return 0;
}

namespace {

// `value` when it is below `count` (unsigned), else `fallback`.
template <typename Enum>
Enum Clamp(int32_t value, uint32_t count, Enum fallback) {
  // The cast to unsigned lets one comparison cover both ends: -1 becomes 4294967295, which is not
  // below any count used here, so it gives the fallback just as a too large value does.
  return static_cast<uint32_t>(value) < count ? static_cast<Enum>(value)
                                              : fallback;
}

}  // namespace

// Accepts 0 to 10; 11 or -1 reads as kUnknown. The count must grow with the enum, or a newly added
// last state would arrive as kUnknown. The same holds for the counts in the functions below.
UpdateState::State UpdateStateFromWire(int32_t value) {
  return Clamp(value, 11, UpdateState::State::kUnknown);
}

UpdateService::ErrorCategory ErrorCategoryFromWire(int32_t value) {
  return Clamp(value, 8, UpdateService::ErrorCategory::kUnknown);
}

UpdateService::Result ResultFromWire(int32_t value) {
  return Clamp(value, 16, UpdateService::Result::kUnknown);
}

UpdateService::Priority PriorityFromWire(int32_t value) {
  return Clamp(value, 3, UpdateService::Priority::kUnknown);
}

// Only 0 and 1 pass. A number this side does not know, such as 2, becomes kNotAllowed, so it can
// never turn same-version updates on.
UpdateService::PolicySameVersionUpdate PolicySameVersionUpdateFromWire(
    int32_t value) {
  return Clamp(value, 2, UpdateService::PolicySameVersionUpdate::kNotAllowed);
}

PolicyFetchReason PolicyFetchReasonFromWire(int32_t value) {
  return Clamp(value, 3, PolicyFetchReason::kUnspecified);
}

// A null `request` leaves `field` untouched, and ReadRegistrationRequest later gets a null record
// and resets its result. Otherwise the struct is written as version 4, the newest layout the
// reader knows, with every slot present even when its optional value is not.
void SerializeRegistrationRequest(const RegistrationRequest* request,
                                  Message& message,
                                  size_t field) {
  if (!request)
    return;
  const size_t s = AllocateStruct(message, kRegistrationRequestSize, 4);
  mojo::MessageBuffer& buffer = *message.payload_buffer();
  buffer.WritePointer(field, s);
  WriteString(message, s + 8, request->app_id);
  WriteString(message, s + 16, request->brand_code);
  WritePath(message, s + 24, request->brand_path);
  WriteString(message, s + 32, request->ap);
  WriteString(message, s + 40, request->version);
  WritePath(message, s + 48, request->existence_checker_path);
  WriteOptionalPath(message, s + 56, request->ap_path);
  WriteOptionalString(message, s + 64, request->ap_key);
  WriteOptionalPath(message, s + 72, request->version_path);
  WriteOptionalString(message, s + 80, request->version_key);
  WriteOptionalString(message, s + 88, request->install_id);
  WriteOptionalString(message, s + 96, request->lang);
  // Optional integers have no null form on the wire, so one bit each says whether the value
  // counts: 1 for `dla`, 2 for `dlrc`, 4 for `install_date`. With `dla` and `install_date` set the
  // byte is 5, and the slot at 112 is ignored by the reader. A value of 0 thus stays distinct from
  // an absent one.
  uint8_t presence = 0;
  if (request->dla) {
    presence |= 1;
    buffer.Write<int32_t>(s + 108, *request->dla);
  }
  if (request->dlrc) {
    presence |= 2;
    buffer.Write<int32_t>(s + 112, *request->dlrc);
  }
  if (request->install_date) {
    presence |= 4;
    buffer.Write<int32_t>(s + 116, *request->install_date);
  }
  buffer.Write<uint8_t>(s + 104, presence);
  WriteOptionalString(message, s + 120, request->cohort);
  WriteOptionalString(message, s + 128, request->cohort_name);
  WriteOptionalString(message, s + 136, request->cohort_hint);
}

// Also writes the elements of SerializeAppStateList, where `field` is a slot of the array. Version
// 2 tells the reader that the fields up to `cohort` at 88 are there.
void SerializeAppState(const AppState* state, Message& message, size_t field) {
  if (!state)
    return;
  const size_t s = AllocateStruct(message, kAppStateSize, 2);
  message.payload_buffer()->WritePointer(field, s);
  WriteString(message, s + 8, state->app_id);
  WriteString(message, s + 16, state->version);
  WriteString(message, s + 24, state->ap);
  WriteString(message, s + 32, state->brand_code);
  WritePath(message, s + 40, state->brand_path);
  WritePath(message, s + 48, state->ecp);
  WriteOptionalPath(message, s + 56, state->ap_path);
  WriteOptionalString(message, s + 64, state->ap_key);
  WriteOptionalPath(message, s + 72, state->version_path);
  WriteOptionalString(message, s + 80, state->version_key);
  WriteOptionalString(message, s + 88, state->cohort);
}

// Fields are packed by size, which leaves gaps: the one-byte progress at 20 is followed by three
// unused bytes so that the pointer at 24 stays on a multiple of 8, and 60 to 63 are unused before
// the pointer at 64.
void SerializeUpdateState(const UpdateState* state,
                          Message& message,
                          size_t field) {
  if (!state)
    return;
  const size_t s = AllocateStruct(message, kUpdateStateSize, 0);
  mojo::MessageBuffer& buffer = *message.payload_buffer();
  buffer.WritePointer(field, s);
  WriteString(message, s + 8, state->app_id);
  buffer.Write<int32_t>(s + 16, static_cast<int32_t>(state->state));
  buffer.Write<int8_t>(s + 20, state->install_progress);
  WriteString(message, s + 24, state->next_version);
  buffer.Write<int64_t>(s + 32, state->downloaded_bytes);
  buffer.Write<int64_t>(s + 40, state->total_bytes);
  buffer.Write<int32_t>(s + 48, static_cast<int32_t>(state->error_category));
  buffer.Write<int32_t>(s + 52, state->error_code);
  buffer.Write<int32_t>(s + 56, state->extra_code1);
  WriteString(message, s + 64, state->installer_text);
  WriteString(message, s + 72, state->installer_cmd_line);
}

// A time travels as a record of its own, behind a pointer: header, then microseconds since the
// Windows epoch at offset 8. One second after that epoch is stored as 1000000. The pointer is
// always set, as ValidateUpdaterStateRecord refuses a null time.
void SerializeTime(base::Time time, Message& message, size_t field) {
  const size_t s = AllocateStruct(message, kTimeRecordSize, 0);
  message.payload_buffer()->Write<int64_t>(
      s + 8, time.ToDeltaSinceWindowsEpoch().InMicroseconds());
  message.payload_buffer()->WritePointer(field, s);
}

void SerializeUpdaterState(const UpdaterState* state,
                           Message& message,
                           size_t field) {
  if (!state)
    return;
  const size_t s = AllocateStruct(message, kUpdaterStateSize, 0);
  message.payload_buffer()->WritePointer(field, s);
  WriteString(message, s + 8, state->updater_version);
  const size_t list =
      mojo::SerializeStringArray(message, state->installed_versions);
  message.payload_buffer()->WritePointer(s + 16, list);
  SerializeTime(state->last_checked, message, s + 24);
  SerializeTime(state->last_started, message, s + 32);
}

// Lays out an array of pointers: total bytes at 0, element count at 4, then one 8-byte slot per
// state. Three states take 8 + 8 * 3 = 32 bytes, with slots at 8, 16 and 24. An empty list is
// still an 8-byte array, not a null pointer.
void SerializeAppStateList(const std::vector<AppState>& states,
                           Message& message,
                           size_t field) {
  // Counted in 64 bits because the header holds the size in 32: the check stops a list whose size
  // would be cut short by the cast below.
  const uint64_t num_bytes = 8 + 8 * uint64_t{states.size()};
  CHECK_LE(num_bytes, uint64_t{0xFFFFFFFF});
  mojo::MessageBuffer& buffer = *message.payload_buffer();
  const size_t array = mojo::AllocateInMessageBuffer(buffer, num_bytes);
  buffer.Write<uint32_t>(array, static_cast<uint32_t>(num_bytes));
  buffer.Write<uint32_t>(array + 4, static_cast<uint32_t>(states.size()));
  buffer.WritePointer(field, array);
  // Runs after the whole array is reserved, so the slots stay side by side while each state's
  // struct and strings are appended behind them.
  for (size_t i = 0; i < states.size(); ++i)
    SerializeAppState(&states[i], message, array + 8 + 8 * i);
}

// `data` must have passed ValidateRegistrationRequestRecord; null means no request and resets
// `out`. The result is built aside and moved into `out` at the end.
void ReadRegistrationRequest(const uint8_t* data,
                             std::unique_ptr<RegistrationRequest>* out) {
  if (!data) {
    out->reset();
    return;
  }
  auto request = std::make_unique<RegistrationRequest>();
  const uint32_t version = ReadAt<uint32_t>(data, 4);
  request->app_id = ReadString(data + 8);
  request->brand_code = ReadString(data + 16);
  request->brand_path = ReadPath(data + 24);
  request->ap = ReadString(data + 32);
  request->version = ReadString(data + 40);
  request->existence_checker_path = ReadPath(data + 48);
  // A version 0 struct ends at byte 56, so reading these slots without the test would run into
  // whatever follows it. Fields of a version the sender lacks keep the defaults of
  // RegistrationRequest. A version above 4 passes every test and its extra fields are ignored.
  if (version >= 1) {
    request->ap_path = ReadOptionalPath(data + 56);
    request->ap_key = mojo::ReadOptionalString(data + 64);
    request->version_path = ReadOptionalPath(data + 72);
    request->version_key = mojo::ReadOptionalString(data + 80);
  }
  if (version >= 2)
    request->install_id = mojo::ReadOptionalString(data + 88);
  if (version >= 3)
    request->lang = mojo::ReadOptionalString(data + 96);
  if (version >= 4) {
    // Mirrors the bits set by SerializeRegistrationRequest. A slot whose bit is clear is never
    // read, whatever number it holds; bits other than these three have no effect.
    const uint8_t presence = data[104];
    if (presence & 1)
      request->dla = ReadAt<int32_t>(data, 108);
    if (presence & 2)
      request->dlrc = ReadAt<int32_t>(data, 112);
    if (presence & 4)
      request->install_date = ReadAt<int32_t>(data, 116);
    request->cohort = mojo::ReadOptionalString(data + 120);
    request->cohort_name = mojo::ReadOptionalString(data + 128);
    request->cohort_hint = mojo::ReadOptionalString(data + 136);
  }
  *out = std::move(request);
}

// Same steps as ReadRegistrationRequest, with the paths and keys from version 1 and `cohort` from
// version 2. A null `data` resets `out`, which ReadAppStateList relies on to notice a null
// element.
void ReadAppState(const uint8_t* data, std::unique_ptr<AppState>* out) {
  if (!data) {
    out->reset();
    return;
  }
  auto state = std::make_unique<AppState>();
  const uint32_t version = ReadAt<uint32_t>(data, 4);
  state->app_id = ReadString(data + 8);
  state->version = ReadString(data + 16);
  state->ap = ReadString(data + 24);
  state->brand_code = ReadString(data + 32);
  state->brand_path = ReadPath(data + 40);
  state->ecp = ReadPath(data + 48);
  if (version >= 1) {
    state->ap_path = ReadOptionalPath(data + 56);
    state->ap_key = mojo::ReadOptionalString(data + 64);
    state->version_path = ReadOptionalPath(data + 72);
    state->version_key = mojo::ReadOptionalString(data + 80);
  }
  if (version >= 2)
    state->cohort = mojo::ReadOptionalString(data + 88);
  *out = std::move(state);
}

// Has no version tests: every field belongs to version 0, and ValidateUpdateStateRecord checks the
// header against the full size.
void ReadUpdateState(const uint8_t* data, std::unique_ptr<UpdateState>* out) {
  if (!data) {
    out->reset();
    return;
  }
  auto state = std::make_unique<UpdateState>();
  state->app_id = ReadString(data + 8);
  // The validator does not look at enum numbers, so an unknown one is dealt with here and for
  // `error_category` below: both become kUnknown instead of an enum value without a name.
  state->state = UpdateStateFromWire(ReadAt<int32_t>(data, 16));
  state->install_progress = ReadAt<int8_t>(data, 20);
  state->next_version = ReadString(data + 24);
  state->downloaded_bytes = ReadAt<int64_t>(data, 32);
  state->total_bytes = ReadAt<int64_t>(data, 40);
  state->error_category = ErrorCategoryFromWire(ReadAt<int32_t>(data, 48));
  state->error_code = ReadAt<int32_t>(data, 52);
  state->extra_code1 = ReadAt<int32_t>(data, 56);
  state->installer_text = ReadString(data + 64);
  state->installer_cmd_line = ReadString(data + 72);
  *out = std::move(state);
}

// Takes the record itself, already decoded from its pointer, unlike ReadString and ReadPath, which
// take the slot. A null record gives a default Time.
base::Time ReadTime(const uint8_t* record) {
  if (!record)
    return base::Time();
  return base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(ReadAt<int64_t>(record, 8)));
}

// Reads what SerializeUpdaterState wrote: the version at 8, the list of installed versions at 16
// and the two times at 24 and 32. A null list leaves `installed_versions` as constructed.
void ReadUpdaterState(const uint8_t* data, std::unique_ptr<UpdaterState>* out) {
  if (!data) {
    out->reset();
    return;
  }
  auto state = std::make_unique<UpdaterState>();
  state->updater_version = ReadString(data + 8);
  if (const uint8_t* list = mojo::DecodePointer(data + 16))
    mojo::ReadStringArray(list, &state->installed_versions);
  state->last_checked = ReadTime(mojo::DecodePointer(data + 24));
  state->last_started = ReadTime(mojo::DecodePointer(data + 32));
  *out = std::move(state);
}

// Replaces the contents of `out`; a null `array` gives an empty list. The count in the header sets
// both the allocation and the number of slots read, so the array must have passed
// ValidateAppStateArray.
void ReadAppStateList(const uint8_t* array, std::vector<AppState>* out) {
  out->clear();
  if (!array)
    return;
  const uint32_t n = ReadAt<uint32_t>(array, 4);
  out->resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    std::unique_ptr<AppState> state;
    ReadAppState(mojo::DecodePointer(array + 8 + 8 * size_t{i}), &state);
    // A null element leaves a default AppState in its place, so the later states keep their
    // positions and the size still equals the sent count.
    if (state)
      (*out)[i] = std::move(*state);
  }
}

bool ValidateRegistrationRequestRecord(const void* object,
                                       ValidationContext* context) {
  // Size of the struct at each version: 56 is the header and six pointers, four more make 88, then
  // one each gives 96 and 104. Version 4 adds the presence byte with its padding (4), three
  // integers (12) and three pointers (24): 144. A new field needs a new entry, not a change to an
  // old one, or messages from older senders no longer match.
  static constexpr mojo::StructVersionSize kVersions[] = {
      {0, 56}, {1, 88}, {2, 96}, {3, 104}, {4, 144}};
  // Must come before anything else is read: it establishes that the version and the fields
  // belonging to it lie within the message.
  if (!mojo::ValidateVersionedStructHeader(object, kVersions, context))
    return false;
  const auto* data = static_cast<const uint8_t*>(object);
  const uint32_t version = ReadAt<uint32_t>(data, 4);
  // The six fields of version 0 are required, so a null pointer in any of them fails the whole
  // record.
  if (!StringField(data, 8, false, 1, context) ||
      !StringField(data, 16, false, 2, context) ||
      !PathField(data, 24, false, 3, context) ||
      !StringField(data, 32, false, 4, context) ||
      !StringField(data, 40, false, 5, context) ||
      !PathField(data, 48, false, 6, context)) {
    return false;
  }
  // Optional fields may be null, but a pointer that is set still has to lead to a well-formed
  // target.
  if (version >= 1 && (!PathField(data, 56, true, 7, context) ||
                       !StringField(data, 64, true, 8, context) ||
                       !PathField(data, 72, true, 9, context) ||
                       !StringField(data, 80, true, 10, context))) {
    return false;
  }
  if (version >= 2 && !StringField(data, 88, true, 11, context))
    return false;
  if (version >= 3 && !StringField(data, 96, true, 12, context))
    return false;
  // Numbers 13 to 15 are skipped: they belong to the three optional integers, which hold no
  // pointer to check. An older version has nothing more to check and passes here.
  return version < 4 || (StringField(data, 120, true, 16, context) &&
                         StringField(data, 128, true, 17, context) &&
                         StringField(data, 136, true, 18, context));
}

// Follows ValidateRegistrationRequestRecord up to version 2, whose only new field is `cohort`. It
// is also the element check of ValidateAppStateArray, hence the untyped `object`.
bool ValidateAppStateRecord(const void* object, ValidationContext* context) {
  static constexpr mojo::StructVersionSize kVersions[] = {
      {0, 56}, {1, 88}, {2, 96}};
  if (!mojo::ValidateVersionedStructHeader(object, kVersions, context))
    return false;
  const auto* data = static_cast<const uint8_t*>(object);
  const uint32_t version = ReadAt<uint32_t>(data, 4);
  if (!StringField(data, 8, false, 1, context) ||
      !StringField(data, 16, false, 2, context) ||
      !StringField(data, 24, false, 3, context) ||
      !StringField(data, 32, false, 4, context) ||
      !PathField(data, 40, false, 5, context) ||
      !PathField(data, 48, false, 6, context)) {
    return false;
  }
  if (version >= 1 && (!PathField(data, 56, true, 7, context) ||
                       !StringField(data, 64, true, 8, context) ||
                       !PathField(data, 72, true, 9, context) ||
                       !StringField(data, 80, true, 10, context))) {
    return false;
  }
  return version < 2 || StringField(data, 88, true, 11, context);
}

bool ValidateUpdateStateRecord(const void* object, ValidationContext* context) {
  if (!mojo::ValidateStructHeader(object, kUpdateStateSize, context))
    return false;
  const auto* data = static_cast<const uint8_t*>(object);
  // Only the four pointers are checked. The numbers do not follow the offsets: `state` and
  // `install_progress` both lie between 8 and 24, yet just one number is free between 1 and 3.
  return StringField(data, 8, false, 1, context) &&
         StringField(data, 24, false, 3, context) &&
         StringField(data, 64, false, 10, context) &&
         StringField(data, 72, false, 11, context);
}

// The header is enough: the only field is a plain 64-bit number, and any value of it is accepted.
bool ValidateTimeRecord(const void* object, ValidationContext* context) {
  return mojo::ValidateStructHeader(object, kTimeRecordSize, context);
}

// All four fields are required. The list and the times are checked through their pointers by
// validators of their own, so a bad string inside the list fails the whole state.
bool ValidateUpdaterStateRecord(const void* object,
                                ValidationContext* context) {
  if (!mojo::ValidateStructHeader(object, kUpdaterStateSize, context))
    return false;
  const auto* data = static_cast<const uint8_t*>(object);
  return StringField(data, 8, false, 1, context) &&
         mojo::ValidatePointerField(data + 16, false, 2, ValidateStringArray,
                                    context) &&
         mojo::ValidatePointerField(data + 24, false, 3, ValidateTimeRecord,
                                    context) &&
         mojo::ValidatePointerField(data + 32, false, 4, ValidateTimeRecord,
                                    context);
}

// Checks the array header and each state behind its slots, which is what ReadAppStateList needs
// before it uses the count.
bool ValidateAppStateArray(const void* array, ValidationContext* context) {
  static constexpr mojo::ContainerValidateParams kParams{};
  return mojo::ValidatePointerArray(array, kParams, ValidateAppStateRecord,
                                    context);
}

}  // namespace updater::mojom
