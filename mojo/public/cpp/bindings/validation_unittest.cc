/*
 * Feeds hand-laid byte buffers and a few serialized values to the validators and compares the
 * verdict, the exact report text and the crash key. Tables of cases drive the header, payload,
 * message kind and version checks, with a new message or context per case because a context
 * remembers what was claimed. A report capture stands around the calls and collects logs and
 * bad-message reports. Separate tests cover the nesting limit, the forward-only claims and reports
 * made without a message.
 */
#include <string.h>

#include <string>
#include <vector>

#include "base/strings/string_number_conversions.h"
#include "gtest/gtest.h"
#include "mojo/public/cpp/bindings/message.h"
#include "mojo/public/cpp/bindings/serialization.h"
#include "mojo/public/cpp/bindings/shared_record_validation.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"
#include "mojo/public/cpp/bindings/test/validation_test_support.h"
#include "mojo/public/cpp/bindings/validation_util.h"
#include "mojo/public/cpp/bindings/value_serialization.h"

namespace mojo {
namespace {

// Little-endian words at byte offsets.
class Bytes {
 public:
  // The buffer starts zeroed, so a field that a case leaves out reads as 0, which for a pointer
  // means null.
  explicit Bytes(size_t size) : bytes_(size) {}
  Bytes& U32(size_t offset, uint32_t value) {
    // memcpy lets the offset be unaligned, which some cases need. The word must fit in the size
    // given at construction, so offset + 4 may not exceed it.
    memcpy(&bytes_[offset], &value, 4);
    return *this;
  }
  Bytes& U64(size_t offset, uint64_t value) {
    memcpy(&bytes_[offset], &value, 8);
    return *this;
  }
  // Returns a copy, so it can end a chain of setters that began on a temporary.
  std::vector<uint8_t> Get() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// The claimed size and the real buffer size are separate arguments, so a case can make them
// disagree: a num_bytes of 64 with a total of 56 gives a header that runs past its data. The
// setters fill the words at 0, 4, 12 and 16; pointers from 32 onwards stay null until a case sets
// them.
Bytes Header(uint32_t num_bytes,
             uint32_t version,
             uint32_t flags,
             size_t total) {
  Bytes bytes(total);
  bytes.U32(0, num_bytes).U32(4, version).U32(12, 1).U32(16, flags);
  return bytes;
}

// Needs at least 24 bytes of input. Two hex digits per byte make a 48-character key.
std::string Hex24(const std::vector<uint8_t>& bytes) {
  return base::HexEncode({bytes.data(), 24});
}

struct HeaderCase {
  const char* what;
  std::vector<uint8_t> bytes;
  // False with an empty log is a legal pair: a payload pointer that cannot be claimed is refused
  // without a report.
  bool valid;
  // Empty when nothing is reported.
  std::string log;
};

class ValidationTest : public test::BindingsTest {};

TEST_F(ValidationTest, MessageHeaders) {
  const std::string k3 = "VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER";
  // Pointers count from their own field. The payload field sits at 32, so 24 leads to 56, the
  // first byte after a version 3 header, while 8 leads to 40, inside it, and 32 leads to 64, the
  // end of a 64-byte buffer. The interface id field sits at 40, so 24 leads to 64, and 28 leads to
  // 68, which is not a multiple of 8. An id array of 8 bytes with one element fails because it
  // needs 8 + 4 = 12.
  const HeaderCase cases[] = {
      {"v0 of 24 bytes", Header(24, 0, 0, 24).Get(), true, ""},
      {"v0 expecting a response", Header(24, 0, 1, 24).Get(), false,
       "VALIDATION_ERROR_MESSAGE_HEADER_MISSING_REQUEST_ID"},
      {"v1 response", Header(32, 1, 2, 32).Get(), true, ""},
      {"v1 with both kind flags", Header(32, 1, 3, 32).Get(), false,
       "VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS"},
      {"v1 of 24 bytes", Header(24, 1, 0, 32).Get(), false, k3},
      {"v2 of 56 bytes", Header(56, 2, 0, 56).Get(), false, k3},
      {"v2 of 48 bytes", Header(48, 2, 0, 56).U64(32, 16).Get(), true, ""},
      {"v3", Header(56, 3, 0, 64).U64(32, 24).Get(), true, ""},
      {"v4 of 64 bytes", Header(64, 4, 0, 72).U64(32, 32).Get(), true, ""},
      {"v4 of 56 bytes", Header(56, 4, 0, 72).U64(32, 24).Get(), true, ""},
      {"v4 of 48 bytes", Header(48, 4, 0, 72).U64(32, 16).Get(), false, k3},
      {"null payload", Header(56, 3, 0, 64).Get(), false,
       "VALIDATION_ERROR_UNEXPECTED_NULL_POINTER (null field 5)"},
      {"payload pointer of 2^32",
       Header(56, 3, 0, 64).U64(32, uint64_t{1} << 32).Get(), false,
       "VALIDATION_ERROR_ILLEGAL_POINTER"},
      {"payload inside the header", Header(56, 3, 0, 64).U64(32, 8).Get(),
       false, ""},
      {"payload past the data", Header(56, 3, 0, 64).U64(32, 32).Get(), false,
       ""},
      {"interface id 0",
       Header(56, 3, 0, 80)
           .U64(32, 24)
           .U64(40, 24)
           .U32(64, 12)
           .U32(68, 1)
           .U32(72, 0)
           .Get(),
       false, "VALIDATION_ERROR_ILLEGAL_INTERFACE_ID"},
      {"interface id 0xFFFFFFFF",
       Header(56, 3, 0, 80)
           .U64(32, 24)
           .U64(40, 24)
           .U32(64, 12)
           .U32(68, 1)
           .U32(72, 0xFFFFFFFF)
           .Get(),
       false, "VALIDATION_ERROR_ILLEGAL_INTERFACE_ID"},
      {"interface ids",
       Header(56, 3, 0, 80)
           .U64(32, 24)
           .U64(40, 24)
           .U32(64, 16)
           .U32(68, 2)
           .U32(72, 1)
           .U32(76, 0x80000001)
           .Get(),
       true, ""},
      {"misaligned interface ids",
       Header(56, 3, 0, 88)
           .U64(32, 24)
           .U64(40, 28)
           .U32(68, 12)
           .U32(72, 1)
           .U32(76, 5)
           .Get(),
       false, "VALIDATION_ERROR_MISALIGNED_OBJECT"},
      {"interface ids longer than their bytes",
       Header(56, 3, 0, 80).U64(32, 24).U64(40, 24).U32(64, 8).U32(68, 1).Get(),
       false, "VALIDATION_ERROR_UNEXPECTED_ARRAY_HEADER"},
      {"interface ids past the data",
       Header(56, 3, 0, 80)
           .U64(32, 24)
           .U64(40, 24)
           .U32(64, 24)
           .U32(68, 4)
           .Get(),
       false, "VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE"},
      {"header longer than the data", Header(64, 4, 0, 56).Get(), false,
       "VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE"},
  };
  // The name given here is the one that must come back after "Validation failed for" in the
  // reports.
  MessageHeaderValidator validator("GenericMessageHeaderValidator");
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.what);
    Message message = test::MessageFromBytes(c.bytes);
    ASSERT_FALSE(message.IsNull());
    // Created after the message is built, so it collects only what Accept reports.
    test::ScopedReportCapture capture;
    EXPECT_EQ(validator.Accept(&message), c.valid);
    // Covers both accepted messages and silent refusals; neither may leave a log or a bad-message
    // report.
    if (c.log.empty()) {
      EXPECT_TRUE(capture.logs.empty());
      EXPECT_TRUE(capture.bad_messages.empty());
      continue;
    }
    ASSERT_EQ(capture.logs.size(), 1u);
    EXPECT_EQ(capture.logs[0].text, "Invalid message: " + c.log);
    // The key holds the first 24 bytes whatever the header's own size, so a 56-byte header is cut
    // short in it.
    EXPECT_EQ(capture.logs[0].crash_key, Hex24(c.bytes));
    ASSERT_EQ(capture.bad_messages.size(), 1u);
    // Splits the expected log into the code and an optional description at the first space. For
    // "VALIDATION_ERROR_UNEXPECTED_NULL_POINTER (null field 5)" the description keeps its leading
    // space, so joining the two parts inside the brackets restores the same text.
    const size_t space = c.log.find(' ');
    const std::string code = c.log.substr(0, space);
    const std::string description =
        space == std::string::npos ? "" : c.log.substr(space);
    EXPECT_EQ(capture.bad_messages[0].text,
              "Validation failed for GenericMessageHeaderValidator [" + code +
                  description + "]");
    EXPECT_EQ(capture.bad_messages[0].crash_key, Hex24(c.bytes));
  }
}

// Four bytes cannot hold the 8-byte struct header, so the range check fails before the size or
// version is read. The crash key then marks itself as incomplete and lists the bytes that exist.
TEST_F(ValidationTest, AShortMessageFillsTheCrashKeyWithItsBytes) {
  Message message = test::MessageFromBytes({0x01, 0x02, 0xAB, 0x04});
  MessageHeaderValidator validator("GenericMessageHeaderValidator");
  test::ScopedReportCapture capture;
  EXPECT_FALSE(validator.Accept(&message));
  ASSERT_EQ(capture.logs.size(), 1u);
  EXPECT_EQ(capture.logs[0].text,
            "Invalid message: VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE");
  EXPECT_EQ(capture.logs[0].crash_key, "<incomplete>0102AB04");
  // Cleared once the report is made.
  EXPECT_EQ(MessageHeaderBytesCrashKey()->value(), "");
}

// Payload checks with a message to report to, description "Iface".
struct PayloadCase {
  // Shown by SCOPED_TRACE when a case fails, so it should tell the case apart from its neighbours.
  const char* what;
  std::vector<uint8_t> bytes;
  // How many handles the context lets the payload claim. With 0, even index 0 is out of range.
  uint32_t handles;
  // One signature for all the checks. The small functions below bind the sizes, parameters and
  // callbacks that the real validators take in addition.
  bool (*validate)(const uint8_t* data, ValidationContext* context);
  // Changes only the wording of the bad-message report, which gains " response" for a response.
  ValidationContext::Kind kind;
  std::string report;  // code name and description
};

// The leading 2 is the required element count, which turns the array into a fixed-size one.
const ContainerValidateParams kTwoElements = {2, false, nullptr, nullptr,
                                              nullptr};
// A count of 0 allows any length; the last member is the check run on each element.
const ContainerValidateParams kFileErrors = {0, false, nullptr, nullptr,
                                             &ValidateFileErrorValue};

bool AsFile(const uint8_t* d, ValidationContext* c) {
  return ValidateFileRecord(d, c);
}
bool AsValue(const uint8_t* d, ValidationContext* c) {
  return ValidateNonInlinedValue(d, c);
}
bool AsStruct16(const uint8_t* d, ValidationContext* c) {
  return ValidateStructHeader(d, 16, c);
}
// Starts 4 bytes in, so the address is no longer a multiple of 8. The case writes its size at
// offset 4 to match, though the alignment check fails before that size is read.
bool AsStruct16At4(const uint8_t* d, ValidationContext* c) {
  return ValidateStructHeader(d + 4, 16, c);
}
bool AsListRecord(const uint8_t* d, ValidationContext* c) {
  return ValidateListValueRecord(d, c);
}
bool AsFixedBytes(const uint8_t* d, ValidationContext* c) {
  return ValidateScalarArray(d, 1, kTwoElements, c);
}
// The element size has to be 4, as enum checks are skipped for arrays of any other size.
bool AsFileErrors(const uint8_t* d, ValidationContext* c) {
  return ValidateScalarArray(d, 4, kFileErrors, c);
}
// Default parameters do not allow null elements, which the null array element case relies on.
bool AsStringArray(const uint8_t* d, ValidationContext* c) {
  return ValidatePointerArray(d, ContainerValidateParams(), &ValidateByteArray,
                              c);
}
bool AsValueMap(const uint8_t* d, ValidationContext* c) {
  return ValidateStringToUnionMap(d, ContainerValidateParams(),
                                  &ValidateValueUnionData, c);
}
// Claims the two indices in memory order on one context. The && stops at the first refusal, so a
// failing case reports once.
bool AsHandles(const uint8_t* d, ValidationContext* c) {
  return ClaimHandle(d, c) && ClaimHandle(d + 4, c);
}
// The pointer is required, and 2 is the field number a null report would carry.
bool AsPointerToStruct(const uint8_t* d, ValidationContext* c) {
  return ValidatePointerField(d, false, 2, &ValidateNonInlinedValue, c);
}

TEST_F(ValidationTest, PayloadChecksReportOnce) {
  using Kind = ValidationContext::Kind;
  // Objects lie in the order they are visited, since claims only move forward. In the null element
  // case the array at 0 takes 8 + 2 * 8 = 24 bytes; its first pointer at 8 leads 16 bytes on to
  // the string at 24, and the second at 16 stays zero, hence index 1. The fixed-size case uses 11
  // = 8 + 3 bytes, so its header is consistent and only the count of 3 is wrong.
  const PayloadCase cases[] = {
      {"struct misaligned", Bytes(24).U32(4, 16).Get(), 0, &AsStruct16At4,
       Kind::kRequest, "VALIDATION_ERROR_MISALIGNED_OBJECT"},
      {"struct past the end", Bytes(8).U32(0, 16).Get(), 0, &AsStruct16,
       Kind::kRequest, "VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE"},
      {"struct v0 of 24 bytes", Bytes(24).U32(0, 24).Get(), 0, &AsStruct16,
       Kind::kRequest, "VALIDATION_ERROR_UNEXPECTED_STRUCT_HEADER"},
      {"struct v1 of 24 bytes", Bytes(24).U32(0, 24).U32(4, 1).Get(), 0,
       &AsStruct16, Kind::kRequest, ""},
      {"fixed-size array", Bytes(16).U32(0, 11).U32(4, 3).Get(), 0,
       &AsFixedBytes, Kind::kRequest,
       "VALIDATION_ERROR_UNEXPECTED_ARRAY_HEADER (fixed-size array has "
       "wrong number of elements: array size - 3; expected size - 2)"},
      {"handle index equal to the count", Bytes(16).U32(0, 16).Get(), 0,
       &AsFile, Kind::kRequest, "VALIDATION_ERROR_ILLEGAL_HANDLE"},
      {"handles out of order", Bytes(8).U32(0, 1).U32(4, 0).Get(), 2,
       &AsHandles, Kind::kRequest, "VALIDATION_ERROR_ILLEGAL_HANDLE"},
      {"handles in order", Bytes(8).U32(0, 0).U32(4, 1).Get(), 2, &AsHandles,
       Kind::kRequest, ""},
      {"file without a handle", Bytes(16).U32(0, 16).U32(8, 0xFFFFFFFF).Get(),
       0, &AsFile, Kind::kRequest,
       "VALIDATION_ERROR_UNEXPECTED_INVALID_HANDLE (invalid field 1)"},
      {"pointer of 2^32", Bytes(8).U64(0, uint64_t{1} << 32).Get(), 0,
       &AsPointerToStruct, Kind::kRequest, "VALIDATION_ERROR_ILLEGAL_POINTER"},
      {"null list field", Bytes(16).U32(0, 16).Get(), 0, &AsListRecord,
       Kind::kResponse,
       "VALIDATION_ERROR_UNEXPECTED_NULL_POINTER (null field 1)"},
      {"null array element",
       Bytes(40).U32(0, 24).U32(4, 2).U64(8, 16).U32(24, 9).U32(28, 1).Get(), 0,
       &AsStringArray, Kind::kRequest,
       "VALIDATION_ERROR_UNEXPECTED_NULL_POINTER (null in array expecting "
       "valid pointers: array size - 2; index - 1)"},
      {"map of one key and two values",
       Bytes(104)
           .U32(0, 24)
           .U64(8, 16)
           .U64(16, 40)  // map; keys at 24, values 56
           .U32(24, 16)
           .U32(28, 1)
           .U64(32, 8)  // keys; "a" at 40
           .U32(40, 9)
           .U32(44, 1)
           .U32(48, 'a')
           .U32(56, 40)
           .U32(60, 2)  // two integer unions
           .U32(64, 16)
           .U32(68, 2)
           .U32(80, 16)
           .U32(84, 2)
           .Get(),
       0, &AsValueMap, Kind::kRequest,
       "VALIDATION_ERROR_DIFFERENT_SIZED_ARRAYS_IN_MAP"},
      {"unknown value tag", Bytes(16).U32(0, 16).U32(4, 9).Get(), 0, &AsValue,
       Kind::kRequest,
       "VALIDATION_ERROR_UNKNOWN_UNION_TAG (unknown tag in "
       "Value)"},
      {"file error below -16", Bytes(16).U32(0, 12).U32(4, 1).U32(8, -17).Get(),
       0, &AsFileErrors, Kind::kRequest, "VALIDATION_ERROR_UNKNOWN_ENUM_VALUE"},
      {"file errors -16 to 0",
       Bytes(16).U32(0, 16).U32(4, 2).U32(8, -16).U32(12, 0).Get(), 0,
       &AsFileErrors, Kind::kRequest, ""},
  };
  for (const PayloadCase& c : cases) {
    SCOPED_TRACE(c.what);
    Message message = test::MessageFromBytes(c.bytes);
    test::ScopedReportCapture capture;
    // The handle count comes from the case because the message is made from bytes alone. The
    // message is passed as well, so that failures reach the bad-message report and not just the
    // log.
    ValidationContext context(message.data(), message.data_num_bytes(),
                              c.handles, 0, &message, "Iface", 0, c.kind);
    const bool valid = c.validate(message.data(), &context);
    EXPECT_EQ(valid, c.report.empty());
    if (c.report.empty()) {
      EXPECT_TRUE(capture.logs.empty());
      continue;
    }
    // Exactly one log also proves that the outer validators pass a nested failure up without
    // reporting it again.
    ASSERT_EQ(capture.logs.size(), 1u);
    EXPECT_EQ(capture.logs[0].text, "Invalid message: " + c.report);
    ASSERT_EQ(capture.bad_messages.size(), 1u);
    const size_t space = c.report.find(' ');
    const std::string bracket =
        space == std::string::npos
            ? c.report
            : c.report.substr(0, space) + c.report.substr(space);
    EXPECT_EQ(capture.bad_messages[0].text,
              std::string("Validation failed for Iface") +
                  (c.kind == Kind::kResponse ? " response" : "") + " [" +
                  bracket + "]");
    // Several payloads are shorter than the 24 bytes a full key needs. A 16-byte one gives the
    // prefix and then 32 hex digits.
    const std::string expected_key =
        c.bytes.size() >= 24 ? Hex24(c.bytes)
                             : "<incomplete>" + base::HexEncode(c.bytes);
    EXPECT_EQ(capture.bad_messages[0].crash_key, expected_key);
  }
}

TEST_F(ValidationTest, ReportsWithoutAMessageOnlyLog) {
  test::ScopedReportCapture capture;
  // With no message attached there are no bytes for the crash key and nothing to raise a
  // bad-message report against.
  ValidationContext context(nullptr, 0);
  ReportValidationError(&context,
                        ValidationError::kUnexpectedInvalidInterfaceId, "x");
  ReportValidationError(&context, ValidationError::kMessageHeaderUnknownMethod);
  ReportValidationError(&context, ValidationError::kNone);
  // A number with no name of its own still has to produce a log, with a fallback text.
  ReportValidationError(&context, static_cast<ValidationError>(19));
  ASSERT_EQ(capture.logs.size(), 4u);
  EXPECT_EQ(capture.logs[0].text,
            "Invalid message: VALIDATION_ERROR_UNEXPECTED_INVALID_INTERFACE_ID"
            " (x)");
  EXPECT_EQ(capture.logs[1].text,
            "Invalid message: VALIDATION_ERROR_MESSAGE_HEADER_UNKNOWN_METHOD");
  EXPECT_EQ(capture.logs[2].text, "Invalid message: VALIDATION_ERROR_NONE");
  EXPECT_EQ(capture.logs[3].text, "Invalid message: Unknown error");
  for (const auto& entry : capture.logs)
    EXPECT_EQ(entry.crash_key, "<null>");
  EXPECT_TRUE(capture.bad_messages.empty());
  // All four calls count, including the one for kNone and the one for the unnamed value.
  EXPECT_EQ(context.report_count(), 4);
  // The context keeps the first error it was given; the three later reports do not replace it.
  EXPECT_EQ(context.error(), ValidationError::kUnexpectedInvalidInterfaceId);
}

// The last argument selects the response wording. The expected texts have two spaces after the
// method number, in front of either the bracket or the word "response", and must match to the
// character.
TEST_F(ValidationTest, DeserializationFailuresNameTheMethod) {
  Message message(3, 0, 0);
  test::ScopedReportCapture capture;
  ReportMethodDeserializationError(&message,
                                   ValidationError::kDeserializationFailed,
                                   "updater.mojom.UpdateService", 3, false);
  ReportMethodDeserializationError(&message,
                                   ValidationError::kDeserializationFailed,
                                   "updater.mojom.UpdateService", 4, true);
  ASSERT_EQ(capture.bad_messages.size(), 2u);
  EXPECT_EQ(capture.bad_messages[0].text,
            "Validation failed for updater.mojom.UpdateService.3  "
            "[VALIDATION_ERROR_DESERIALIZATION_FAILED]");
  EXPECT_EQ(capture.bad_messages[1].text,
            "Validation failed for updater.mojom.UpdateService.4  response "
            "[VALIDATION_ERROR_DESERIALIZATION_FAILED]");
  EXPECT_EQ(capture.logs[0].text,
            "Invalid message: VALIDATION_ERROR_DESERIALIZATION_FAILED");
}

TEST_F(ValidationTest, MessageKinds) {
  struct Case {
    uint32_t flags;
    bool request_without_response, request_with_response, response;
  } cases[] = {
      {0, true, false, false}, {1, false, true, false},
      {2, false, false, true}, {4, true, false, false},  // sync is not a kind
      {5, false, true, false},
  };
  // The three checks share one context, so a failed check must not keep a later one from
  // reporting. Flags 5 are 4 + 1; with the 4 masked off they count as a request that expects a
  // response.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    Message message(1, c.flags, 0);
    test::ScopedReportCapture capture;
    ValidationContext context(&message, "Iface");
    EXPECT_EQ(ValidateMessageIsRequestWithoutResponse(&message, &context),
              c.request_without_response);
    EXPECT_EQ(ValidateMessageIsRequestExpectingResponse(&message, &context),
              c.request_with_response);
    EXPECT_EQ(ValidateMessageIsResponse(&message, &context), c.response);
    for (const auto& entry : capture.logs) {
      EXPECT_EQ(
          entry.text,
          "Invalid message: VALIDATION_ERROR_MESSAGE_HEADER_INVALID_FLAGS");
    }
    // A flags value in this table fits exactly one of the three kinds, so the other two checks
    // each log once.
    EXPECT_EQ(capture.logs.size(), 2u);
  }
}

// A list of lists `depth` deep, written inline by the bindings' writer.
Message NestedLists(int depth) {
  // Builds from the inside out. The innermost list is empty and the loop wraps it depth - 1 times,
  // so a depth of 1 is a single empty list.
  base::Value value{base::Value::List()};
  for (int i = 1; i < depth; ++i) {
    base::Value::List outer;
    outer.Append(std::move(value));
    value = base::Value(std::move(outer));
  }
  Message message(1, 0, 0);
  // The 16 bytes for the outer union are allocated before anything else is written, which puts the
  // union at the start of the payload, where ValidateValueField looks for it.
  SerializeValue(value, message,
                 AllocateInMessageBuffer(*message.payload_buffer(), 16));
  return message;
}

bool ValidateValueField(Message& message) {
  // A new context per call starts again with no claims and no nesting, so the messages in one test
  // do not affect each other.
  ValidationContext context(&message, "Iface");
  return ValidateInlinedValue(message.payload(), false, 1, &context);
}

TEST_F(ValidationTest, NestingDepth) {
  test::ScopedReportCapture capture;
  // Each list is two levels: its record and its array.
  Message shallow = NestedLists(100);
  // 100 lists at two levels each reach depth 200, which is still allowed. One more list needs
  // level 201 and is refused.
  EXPECT_TRUE(ValidateValueField(shallow));
  Message one_more = NestedLists(101);
  EXPECT_FALSE(ValidateValueField(one_more));
  Message deep = NestedLists(201);
  EXPECT_FALSE(ValidateValueField(deep));
  // One log for each of the two refused messages; unwinding through the nested validators adds
  // none.
  ASSERT_EQ(capture.logs.size(), 2u);
  EXPECT_EQ(capture.logs[0].text,
            "Invalid message: VALIDATION_ERROR_MAX_RECURSION_DEPTH");
  // The limit itself: a pointer checked at depth 200 passes, at 201 fails.
  uint64_t null_pointer = 0;
  // The null pointer has an offset of 0, which passes the range checks, so only the depth can
  // decide the result. The 8 bytes are read but not claimed, which lets both calls use the same
  // context.
  ValidationContext at_limit(&null_pointer, 8);
  at_limit.depth() = 200;
  EXPECT_TRUE(ValidateEncodedPointer(&null_pointer, &at_limit));
  at_limit.depth() = 201;
  EXPECT_FALSE(ValidateEncodedPointer(&null_pointer, &at_limit));
}

TEST_F(ValidationTest, ClaimsMoveForwardOnly) {
  // Two values whose pointers lead to the same string: the second claim
  // fails.
  Message message(1, 0, 0);
  MessageBuffer& buffer = *message.payload_buffer();
  // Room for two 16-byte unions side by side. The string that SerializeValue adds for the first
  // one therefore lands at unions + 32.
  const size_t unions = AllocateInMessageBuffer(buffer, 32);
  SerializeValue(base::Value("abc"), message, unions);
  // Writes the second union by hand: size 16, tag 4, and at + 24 a pointer to the string the first
  // union already owns. Serializing a second value would have made its own copy of the string.
  buffer.Write<uint32_t>(unions + 16, 16);
  buffer.Write<uint32_t>(unions + 20, 4);
  buffer.WritePointer(unions + 24, unions + 32);
  ValidationContext context(&message, "Iface");
  test::ScopedReportCapture capture;
  EXPECT_TRUE(ValidateInlinedValue(message.payload(), false, 1, &context));
  // Must use the same context as the call above, which holds the claim on the string. The second
  // pointer is well formed in itself and fails only because those bytes are already taken.
  EXPECT_FALSE(
      ValidateInlinedValue(message.payload() + 16, false, 2, &context));
  ASSERT_EQ(capture.logs.size(), 1u);
  EXPECT_EQ(capture.logs[0].text,
            "Invalid message: VALIDATION_ERROR_ILLEGAL_MEMORY_RANGE");
}

TEST_F(ValidationTest, VersionedStructHeaders) {
  // Versions between two rows use the lower row: version 1 needs 16 bytes and version 4 needs 24.
  // Version 6 is newer than the last row, so 40 or 48 bytes pass and 32 do not.
  const StructVersionSize versions[] = {{0, 16}, {2, 24}, {5, 40}};
  struct Case {
    uint32_t version, num_bytes;
    bool valid;
  } cases[] = {
      {0, 16, true}, {0, 24, false}, {1, 16, true},  {1, 24, false},
      {2, 24, true}, {4, 24, true},  {4, 40, false}, {5, 40, true},
      {6, 40, true}, {6, 48, true},  {6, 32, false},
  };
  test::ScopedReportCapture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.version << "/" << c.num_bytes);
    // 48 bytes cover the largest size in the table, so no case fails for lack of data and only the
    // match of size and version is tested.
    std::vector<uint8_t> bytes =
        Bytes(48).U32(0, c.num_bytes).U32(4, c.version).Get();
    // Needed per case, since a second claim on the same bytes would fail in a shared context.
    ValidationContext context(bytes.data(), bytes.size());
    EXPECT_EQ(ValidateVersionedStructHeader(bytes.data(), versions, &context),
              c.valid);
  }
}

TEST_F(ValidationTest, PassThroughFilterAcceptsEverything) {
  PassThroughFilter filter;
  // Three bytes cannot hold a message header, which shows that the filter does not look at the
  // content.
  Message message = test::MessageFromBytes({1, 2, 3});
  EXPECT_TRUE(filter.Accept(&message));
  EXPECT_FALSE(filter.PrefersSerialized());
}

}  // namespace
}  // namespace mojo
