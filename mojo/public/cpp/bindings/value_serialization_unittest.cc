/*
 * Pins down the exact bytes that lists of values produce. Most tests serialize into a new message
 * and compare everything after its header as hexadecimal, so allocation order, padding and
 * relative pointers are all covered. Numbers appear in little-endian order: a size of 24 reads
 * 18000000.
 */
#include "mojo/public/cpp/bindings/value_serialization.h"

#include <string>

#include "base/strings/string_number_conversions.h"
#include "gtest/gtest.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"

namespace mojo {
namespace {

constexpr size_t kPayload = 56;  // right after the message header

// The bytes of `message` from `offset`, as upper-case hexadecimal.
std::string Hex(const Message& message, size_t offset = kPayload) {
  return base::HexEncode(
      {message.data() + offset, message.data_num_bytes() - offset});
}

std::string SerializedList(base::Value::List list) {
  Message message(1, 0, 0);
  // The returned offset counts from the start of the message, header included, so the first object
  // lies at 56 and not at 0.
  EXPECT_EQ(SerializeValueList(list, message), kPayload);
  return Hex(message);
}

class SerializeValueListTest : public test::BindingsTest {};
class AllocateInMessageBufferTest : public test::BindingsTest {};

TEST_F(AllocateInMessageBufferTest, PadsToEightAndZeroFills) {
  Message message(1, 0, 0);
  MessageBuffer& buffer = *message.payload_buffer();
  EXPECT_EQ(AllocateInMessageBuffer(buffer, 5), kPayload);
  memset(buffer.data() + kPayload, 0xAB, 8);
  // A request for 0 bytes answers the current end without moving it, so the next request gets the
  // same offset. In all, 5 pads to 8 and 17 to 24, which makes 32.
  EXPECT_EQ(AllocateInMessageBuffer(buffer, 0), kPayload + 8);
  EXPECT_EQ(AllocateInMessageBuffer(buffer, 17), kPayload + 8);
  EXPECT_EQ(buffer.size(), kPayload + 32);
  EXPECT_EQ(Hex(message, kPayload + 8), std::string(48, '0'));
}

TEST_F(SerializeValueListTest, EmptyListIsAnEightByteArray) {
  EXPECT_EQ(SerializedList(base::Value::List()), "0800000000000000");
}

TEST_F(SerializeValueListTest, RecordsTheArrayPosition) {
  Message message(1, 0, 0);
  AllocateInMessageBuffer(*message.payload_buffer(), 24);
  base::Value::List list;
  list.Append(1);
  EXPECT_EQ(SerializeValueList(list, message), kPayload + 24);
  EXPECT_EQ(Hex(message, kPayload + 24),
            "1800000001000000"
            "1000000002000000"
            "0100000000000000");
}

TEST_F(SerializeValueListTest, ThreeScalarsTakeFiftySixBytes) {
  base::Value::List list;
  list.Append(7);
  list.Append(true);
  // A null value is a full union of size 16 with tag 0, not a union of size 0.
  list.Append(base::Value());
  EXPECT_EQ(SerializedList(std::move(list)),
            "3800000003000000"
            "1000000002000000"
            "0700000000000000"
            "1000000001000000"
            "0100000000000000"
            "1000000000000000"
            "0000000000000000");
}

TEST_F(SerializeValueListTest, ScalarMembers) {
  base::Value::List list;
  list.Append(false);
  // The int32 fills four bytes and is not sign-extended: the upper four stay zero.
  list.Append(-2);
  list.Append(1.5);
  EXPECT_EQ(SerializedList(std::move(list)),
            "3800000003000000"
            "1000000001000000"
            "0000000000000000"
            "1000000002000000"
            "FEFFFFFF00000000"
            "1000000003000000"
            "000000000000F83F");
}

TEST_F(SerializeValueListTest, StringAndBinaryFollowTheArray) {
  base::Value::List list;
  list.Append("abc");
  // Nine bytes give a size of 17 (0x11), and the object is padded to 24; the header leaves the
  // padding out.
  list.Append(base::Value(base::Value::BlobStorage{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // The pointers count from their own field: 40 - 16 and 56 - 32.
  EXPECT_EQ(SerializedList(std::move(list)),
            "2800000002000000"
            "1000000004000000"
            "1800000000000000"
            "1000000005000000"
            "1800000000000000"
            "0B00000003000000"
            "6162630000000000"
            "1100000009000000"
            "0102030405060708"
            "0900000000000000");
}

// Each pointer is its target minus its own position: the map's fields at 48 and 56 lead to 64 and
// 96, which gives 16 (0x10) and 40 (0x28).
TEST_F(SerializeValueListTest, DictionaryLayout) {
  base::Value::Dict dict;
  dict.Set("a", 1);
  base::Value::List list;
  list.Append(std::move(dict));
  EXPECT_EQ(SerializedList(std::move(list)),
            // array of one union at 0; the union points to the record at 24
            "1800000001000000"
            "1000000006000000"
            "0800000000000000"
            // dictionary record at 24, its map at 40
            "1000000000000000"
            "0800000000000000"
            // map at 40: keys at 64, values at 96
            "1800000000000000"
            "1000000000000000"
            "2800000000000000"
            // key array {16, 1} at 64, its string at 80
            "1000000001000000"
            "0800000000000000"
            "0900000001000000"
            "6100000000000000"
            // value array {24, 1} at 96 with one integer union
            "1800000001000000"
            "1000000002000000"
            "0100000000000000");
}

TEST_F(SerializeValueListTest, EmptyListValueIsARecordAndAnEmptyArray) {
  base::Value::List list;
  // An empty list still gets a record and an 8-byte array, so neither pointer is null.
  list.Append(base::Value::List());
  EXPECT_EQ(SerializedList(std::move(list)),
            "1800000001000000"
            "1000000007000000"
            "0800000000000000"
            "1000000000000000"
            "0800000000000000"
            "0800000000000000");
}

TEST_F(SerializeValueListTest, SizeLimit) {
  EXPECT_EQ(ValueListNumBytes(0), 8u);
  EXPECT_EQ(ValueListNumBytes(3), 56u);
  // 8 + 16 * 268,435,455 is 4,294,967,288; one more value would pass 32 bits and wrap to 8.
  EXPECT_EQ(ValueListNumBytes(kMaxValueListSize), 0xFFFFFFF8u);
  // The expected text quotes the checked expression, so renaming the parameter `n` breaks this
  // match.
  EXPECT_DEATH(ValueListNumBytes(kMaxValueListSize + 1),
               "Check failed: n <= kMaxValueListSize");
}

}  // namespace
}  // namespace mojo
