// protobuf lite: the wire bytes of a known message, and a round trip.
#include <string>

#include "gtest/gtest.h"
#include "smoke.pb.h"

namespace {

TEST(ProtobufLiteTest, SerializesToTheKnownWireBytes) {
  deps_smoke::Envelope envelope;
  // 150 is 1 * 128 + 22, so its varint is 22 with the continuation bit, 0x96, then 0x01. The tag
  // before it is field 1 shifted left by 3 plus wire type 0, or 0x08.
  envelope.set_id(150);
  deps_smoke::Part* part = envelope.add_parts();
  part->set_name("ab");
  // Field 1 varint 150; field 2 length 4 holding field 1 "ab".
  EXPECT_EQ(envelope.SerializeAsString(),
            std::string("\x08\x96\x01\x12\x04\x0a\x02"
                        "ab",
                        9));
}

TEST(ProtobufLiteTest, RoundTripsThroughTheWireFormat) {
  deps_smoke::Envelope envelope;
  envelope.set_id(-7);
  // Needs 41 bits, so a size cut to 32 bits on the way would come back as 0.
  envelope.set_size(1ull << 40);
  for (const char* name : {"first", "second"}) {
    deps_smoke::Part* part = envelope.add_parts();
    part->set_name(name);
    // The explicit length keeps the leading NUL, at which a plain C string would end as empty.
    part->set_payload(std::string("\0\xff\x01", 3));
  }
  const std::string wire = envelope.SerializeAsString();

  deps_smoke::Envelope parsed;
  ASSERT_TRUE(parsed.ParseFromString(wire));
  EXPECT_EQ(parsed.id(), -7);
  EXPECT_EQ(parsed.size(), 1ull << 40);
  ASSERT_EQ(parsed.parts_size(), 2);
  EXPECT_EQ(parsed.parts(1).name(), "second");
  EXPECT_EQ(parsed.parts(1).payload(), std::string("\0\xff\x01", 3));
}

TEST(ProtobufLiteTest, RejectsATruncatedMessage) {
  deps_smoke::Envelope parsed;
  // The tag and length announce a 4-byte part, but just one byte follows.
  EXPECT_FALSE(parsed.ParseFromString(std::string("\x12\x04\x0a", 3)));
}

}  // namespace
