/*
 * Checks the record codec and the enum range checks without a pipe or a second process. The record
 * tests encode into a local message, find the record through its pointer field and decode those
 * bytes, in two cases after patching them to imitate another sender. The enum tests call the
 * converters directly, mostly at the edges of their ranges. Decoding runs without the validators,
 * so the bytes must already be well formed.
 */
#include "brisel/updater/ipc/mojom_records.h"

#include <stdint.h>
#include <string.h>

#include <memory>
#include <sstream>
#include <vector>

#include "gtest/gtest.h"
#include "mojo/public/cpp/bindings/message_buffer.h"
#include "mojo/public/cpp/bindings/serialization.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"
#include "mojo/public/cpp/bindings/validation_context.h"

namespace updater::mojom {
namespace {

using Result = updater::UpdateService::Result;
using ErrorCategory = updater::UpdateService::ErrorCategory;

class MojomRecordsTest : public mojo::test::BindingsTest {};

// A registration request written as version 4, then relabelled as an older
// version with that version's size: its later fields must be ignored.
std::unique_ptr<RegistrationRequest> AsVersion(const RegistrationRequest& r,
                                               uint32_t version,
                                               uint32_t size) {
  mojo::Message message(1, 0, 256);
  const size_t params = AllocateStruct(message, 16, 0);
  SerializeRegistrationRequest(&r, message, params + 8);
  // A wire pointer holds the distance from its own field, so the record lies at the field's
  // address plus the value stored there. The address is taken after the last write, since
  // appending may move the buffer.
  uint8_t* record = message.payload_buffer()->data() + params + 8 +
                    message.payload_buffer()->Read<uint64_t>(params + 8);
  // The header is size at byte 0 and version at byte 4; the later fields' bytes stay in place, so
  // a reader that ignored the version would still find them.
  memcpy(record, &size, 4);
  memcpy(record + 4, &version, 4);
  std::unique_ptr<RegistrationRequest> out;
  ReadRegistrationRequest(record, &out);
  return out;
}

TEST_F(MojomRecordsTest, RegistrationVersionsGateTheirFields) {
  RegistrationRequest r;
  r.app_id = "{A}";
  r.ap_key = "k";
  r.install_id = "iid";
  r.lang = "de";
  r.dla = -1;
  r.dlrc = 7;
  r.cohort = "c";
  std::unique_ptr<RegistrationRequest> v0 = AsVersion(r, 0, 56);
  ASSERT_TRUE(v0);
  EXPECT_EQ(v0->app_id, "{A}");
  EXPECT_EQ(v0->ap_key, std::nullopt);
  EXPECT_EQ(v0->dla, std::nullopt);
  // Version 2 has the key and the install id but not yet the language, so this case pins the
  // boundary from both sides.
  std::unique_ptr<RegistrationRequest> v2 = AsVersion(r, 2, 96);
  EXPECT_EQ(v2->ap_key, "k");
  EXPECT_EQ(v2->install_id, "iid");
  EXPECT_EQ(v2->lang, std::nullopt);
  std::unique_ptr<RegistrationRequest> v4 = AsVersion(r, 4, 144);
  EXPECT_EQ(v4->lang, "de");
  EXPECT_EQ(v4->dla, -1);
  EXPECT_EQ(v4->dlrc, 7);
  // Never set above, so even the newest version must report it as absent and not as zero.
  EXPECT_EQ(v4->install_date, std::nullopt);
  EXPECT_EQ(v4->cohort, "c");
}

TEST_F(MojomRecordsTest, AClearPresenceBitHidesItsWord) {
  RegistrationRequest r;
  r.dlrc = 9;
  mojo::Message message(1, 0, 256);
  const size_t params = AllocateStruct(message, 16, 0);
  SerializeRegistrationRequest(&r, message, params + 8);
  uint8_t* record = message.payload_buffer()->data() + params + 8 +
                    message.payload_buffer()->Read<uint64_t>(params + 8);
  // With dlrc the sole number set, the presence byte is 2, which is bit 1 alone.
  EXPECT_EQ(record[104], 2);
  record[104] = 0;  // the word at 112 still holds 9
  std::unique_ptr<RegistrationRequest> out;
  ReadRegistrationRequest(record, &out);
  EXPECT_EQ(out->dlrc, std::nullopt);
  // The pointer still owns the record from the previous read, so this shows that a null struct
  // clears it.
  ReadRegistrationRequest(nullptr, &out);
  EXPECT_FALSE(out);
}

TEST_F(MojomRecordsTest, ReceivedEnumsOutsideTheirRangeTakeTheDefault) {
  // Values come in pairs, the last valid one and the first beyond it: 10 is kept, 11 falls back.
  EXPECT_EQ(UpdateStateFromWire(10), UpdateState::State::kPatching);
  EXPECT_EQ(UpdateStateFromWire(11), UpdateState::State::kUnknown);
  EXPECT_EQ(ErrorCategoryFromWire(7), ErrorCategory::kInstaller);
  EXPECT_EQ(ErrorCategoryFromWire(8), ErrorCategory::kUnknown);
  EXPECT_EQ(ResultFromWire(15), Result::kFetchPoliciesFailed);
  EXPECT_EQ(ResultFromWire(16), Result::kUnknown);
  // Compared unsigned, -1 becomes 4294967295 and fails the same upper bound, so no separate test
  // for negatives is needed.
  EXPECT_EQ(ResultFromWire(-1), Result::kUnknown);
  EXPECT_EQ(PriorityFromWire(3), updater::UpdateService::Priority::kUnknown);
  EXPECT_EQ(PriorityFromWire(-1), updater::UpdateService::Priority::kUnknown);
  EXPECT_EQ(PolicySameVersionUpdateFromWire(2),
            updater::UpdateService::PolicySameVersionUpdate::kNotAllowed);
  EXPECT_EQ(PolicyFetchReasonFromWire(5), PolicyFetchReason::kUnspecified);
}

TEST_F(MojomRecordsTest, PolicyFetchReasonsMapBothWays) {
  const struct {
    int native;
    PolicyFetchReason wire;
  } kCases[] = {{0, PolicyFetchReason::kUnspecified},
                {22, PolicyFetchReason::kOnDemandCheck},
                {18, PolicyFetchReason::kPeriodicTasks}};
  for (const auto& c : kCases) {
    EXPECT_EQ(ConvertFetchPoliciesReason(c.native), c.wire);
    EXPECT_EQ(ConvertFetchPoliciesReasonFromWire(c.wire), c.native);
  }
}

TEST_F(MojomRecordsTest, AnUnknownNativeReasonStopsTheProcess) {
  EXPECT_DEATH(ConvertFetchPoliciesReason(5), "");
}

TEST_F(MojomRecordsTest, UpdateStatesDecodeWithRangeChecks) {
  UpdateState state;
  // One past the last valid value in both enums; the decoder must replace them with the defaults.
  state.state = static_cast<UpdateState::State>(11);
  state.error_category = static_cast<ErrorCategory>(8);
  mojo::Message message(1, 0, 256);
  const size_t params = AllocateStruct(message, 16, 0);
  SerializeUpdateState(&state, message, params + 8);
  // The parameter struct is first in the payload, so its pointer field is at byte 8, after the
  // 8-byte header.
  const uint8_t* record = mojo::DecodePointer(message.payload() + 8);
  std::unique_ptr<UpdateState> out;
  ReadUpdateState(record, &out);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->state, UpdateState::State::kUnknown);
  EXPECT_EQ(out->error_category, ErrorCategory::kUnknown);
  // Left untouched above, so -1 is the record's own initial value carried through the wire with
  // its sign.
  EXPECT_EQ(out->downloaded_bytes, -1);
  EXPECT_EQ(out->install_progress, -1);
}

}  // namespace
}  // namespace updater::mojom
