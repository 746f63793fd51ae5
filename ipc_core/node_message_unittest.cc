/*
 * Builds node messages, serializes them and checks which ones deserialization accepts. Tests
 * either fill a message and turn it into a Wire with Send, or lay out bytes by hand with Raw;
 * Receive then gives the verdict. The fixture's fake driver hands out and counts the handles, so a
 * leak or double close fails the test in TearDown even when its verdicts were right. A Wire holds
 * bare handle values, so one that goes to no Receive needs them closed by hand.
 */
#include "ipc_core/node_message.h"

#include <string.h>

#include <map>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "ipc_core/test/test_driver.h"

namespace ipcz {
namespace {

namespace id = node_message_id;

// Objects serialize to an 8-byte tag (their handle count) and that many
// platform handles; deserializing needs exactly that and consumes the
// handles. Every object and handle alive is counted, and closing one twice
// or closing an unknown value is recorded.
class MessageDriver : public test::TestDriver {
 public:
  int live = 0;
  int bad_closes = 0;
  int refusals = 0;

  IpczDriverHandle NewObject(uint32_t num_handles) {
    return Add(false, num_handles);
  }
  IpczDriverHandle NewPlatformHandle() { return Add(true, 0); }

  // A value that is unknown or already closed leaves live alone and raises bad_closes, so a double
  // close cannot hide a leak in the count.
  IpczResult Close(IpczDriverHandle handle, uint32_t, const void*) override {
    if (!entries_.erase(handle)) {
      ++bad_closes;
      return IPCZ_RESULT_INVALID_ARGUMENT;
    }
    --live;
    return IPCZ_RESULT_OK;
  }
  IpczResult Serialize(IpczDriverHandle handle, IpczDriverHandle, uint32_t,
                       const void*, void* data, size_t* num_bytes,
                       IpczDriverHandle* handles,
                       size_t* num_handles) override {
    auto it = entries_.find(handle);
    if (it == entries_.end() || it->second.is_platform_handle)
      return IPCZ_RESULT_INVALID_ARGUMENT;
    const uint64_t needed = it->second.num_handles;
    // Sizing takes two calls. Without a buffer or enough room, the needs are reported and the
    // object stays alive: one with 2 handles answers 8 bytes and 2 handles.
    if (!data || *num_bytes < 8 || *num_handles < needed) {
      *num_bytes = 8;
      *num_handles = needed;
      return IPCZ_RESULT_RESOURCE_EXHAUSTED;
    }
    memcpy(data, &needed, 8);
    for (uint64_t i = 0; i < needed; ++i)
      handles[i] = NewPlatformHandle();
    // Success consumes the object: with 2 handles, live goes from 1 to 3 and back to 2. The
    // iterator is still good because inserting into a std::map invalidates none.
    entries_.erase(it);
    --live;
    return IPCZ_RESULT_OK;
  }
  IpczResult Deserialize(const void* data, size_t num_bytes,
                         const IpczDriverHandle* handles, size_t num_handles,
                         IpczDriverHandle, uint32_t, const void*,
                         IpczDriverHandle* handle) override {
    // All ones marks a missing tag, so a payload of other than 8 bytes fails the comparison below.
    uint64_t tag = ~uint64_t{0};
    if (num_bytes == 8)
      memcpy(&tag, data, 8);
    bool ok = tag == num_handles;
    // The whole list is checked before anything is closed, so a refusal consumes no handles.
    for (size_t i = 0; ok && i < num_handles; ++i) {
      auto it = entries_.find(handles[i]);
      ok = it != entries_.end() && it->second.is_platform_handle;
    }
    if (!ok) {
      ++refusals;
      return IPCZ_RESULT_INVALID_ARGUMENT;
    }
    for (size_t i = 0; i < num_handles; ++i)
      Close(handles[i], 0, nullptr);
    *handle = NewObject(static_cast<uint32_t>(num_handles));
    return IPCZ_RESULT_OK;
  }

 private:
  struct Entry {
    bool is_platform_handle;
    uint32_t num_handles;
  };
  IpczDriverHandle Add(bool is_platform_handle, uint32_t num_handles) {
    ++live;
    // Values count up from 0x1001 and are not reused, so a stale handle cannot match a newer
    // entry.
    entries_[++next_] = Entry{is_platform_handle, num_handles};
    return next_;
  }
  std::map<IpczDriverHandle, Entry> entries_;
  IpczDriverHandle next_ = 0x1000;
};

const NodeMessageKind& Kind(uint8_t message_id) {
  return *FindNodeMessageKind(message_id);
}

// What goes on the wire for a built message.
struct Wire {
  std::vector<uint8_t> bytes;
  std::vector<IpczDriverHandle> handles;
};

class NodeMessageTest : public testing::Test {
 protected:
  // Runs after the test body, when its local messages and owned handles are already destroyed, so
  // what is still live has leaked.
  void TearDown() override {
    EXPECT_EQ(driver_.live, 0) << "objects or handles leaked";
    EXPECT_EQ(driver_.bad_closes, 0);
  }

  OwnedDriverHandle Object(uint32_t num_handles = 1) {
    return OwnedDriverHandle(&driver_, driver_.NewObject(num_handles));
  }

  Wire Send(NodeMessage& message) {
    EXPECT_TRUE(message.SerializeForTransport(0));
    Wire wire;
    wire.bytes.assign(message.data().begin(), message.data().end());
    wire.handles.assign(message.transport_handles().begin(),
                        message.transport_handles().end());
    return wire;
  }

  bool Receive(NodeMessage& message, const Wire& wire) {
    // Three bytes are enough to find the kind, so a message cut to between 3 and 23 bytes can
    // arrive with a real kind, and deserialization itself has to refuse it for its length.
    const NodeMessageKind* kind =
        wire.bytes.size() > 2 ? FindNodeMessageKind(wire.bytes[2]) : nullptr;
    return message.DeserializeFromTransport(&driver_, wire.bytes,
                                            wire.handles, 0, kind);
  }

  // A message of `kind` with its record taken from `record` (the record
  // header included) and no driver objects.
  static Wire Raw(uint8_t message_id, std::vector<uint32_t> record_words,
                  uint8_t header_size = 24, uint8_t header_version = 0) {
    Wire wire;
    // The header is zeros apart from size, version and id. Record word n follows at message offset
    // header_size + 4n, so with a 32-byte header word 2 is at 40.
    wire.bytes.assign(header_size, 0);
    wire.bytes[0] = header_size;
    wire.bytes[1] = header_version;
    wire.bytes[2] = message_id;
    for (uint32_t word : record_words) {
      uint8_t bytes[4];
      memcpy(bytes, &word, 4);
      wire.bytes.insert(wire.bytes.end(), bytes, bytes + 4);
    }
    return wire;
  }

  MessageDriver driver_;
};

TEST_F(NodeMessageTest, BuildWritesHeaderRecordAndDefaults) {
  NodeMessage message = NodeMessage::Build(Kind(id::kParcelTransfer));
  ASSERT_EQ(message.size(), 24u + 72);
  const uint8_t* bytes = message.data().data();
  EXPECT_EQ(bytes[0], 24);
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(bytes[2], 20);
  EXPECT_EQ(message.record_size(), 72u);
  EXPECT_EQ(message.Read<uint32_t>(4), 0u);
  // A new parcel transfer names no fragment, so its descriptor at record offset 32 starts as all
  // ones, while the field at 8 starts as zero.
  EXPECT_EQ(message.Read<uint64_t>(32), ~uint64_t{0});
  EXPECT_EQ(message.Read<uint64_t>(8), 0u);

  for (uint8_t kind : {id::kBypassLinkOffer, id::kBypassWithLinkOrder}) {
    NodeMessage other = NodeMessage::Build(Kind(kind));
    const uint32_t offset = Kind(kind).null_fragment_offset;
    EXPECT_EQ(other.Read<uint64_t>(offset), ~uint64_t{0}) << int(kind);
  }
}

TEST_F(NodeMessageTest, ArraysAreAlignedAndEmptyOnesAbsent) {
  NodeMessage message = NodeMessage::Build(Kind(id::kRouteDisconnection));
  // Offsets count from the start of the message: a 24-byte header and a 16-byte record put the
  // first array at 40. Its 8-byte array header and 3 bytes padded to 8 put the next at 56.
  EXPECT_EQ(message.AllocateArray(1, 3), 40u);
  const size_t size = message.size();
  EXPECT_EQ(size, 40u + 8 + 8);
  // An empty array takes no space and gets offset 0, which GetArray reads back as count 0.
  EXPECT_EQ(message.AllocateArray(4, 0), 0u);
  EXPECT_EQ(message.size(), size);
  EXPECT_EQ(message.AllocateArray(96, 2), 56u);
  EXPECT_EQ(message.size(), 56u + 8 + 192);
  EXPECT_EQ(message.GetArray(56).count, 2u);
  EXPECT_EQ(message.GetArray(0).count, 0u);
  EXPECT_FALSE(message.AllocateArray(1, uint64_t{1} << 32));
  // The product is 2^70, which wraps to 0 in 64 bits, so a check made after multiplying would take
  // this for a tiny array.
  EXPECT_FALSE(message.AllocateArray(uint64_t{1} << 40, uint64_t{1} << 30));
}

TEST_F(NodeMessageTest, RoundTripWithDriverObjectsAndFeatureMask) {
  NodeMessage message = NodeMessage::Build(Kind(id::kBrokerWelcome));
  // The argument is evaluated before Write runs, so the object is already in the message when its
  // index is stored. Its 2 handles travel separately but remain one driver object.
  message.Write<uint32_t>(48 - 0, message.AppendDriverObject(Object(2)));
  message.Write<uint32_t>(56, message.WriteFeatureMask(0x1234));
  EXPECT_EQ(message.AppendDriverObject(OwnedDriverHandle()), kNoDriverObject);
  Wire wire = Send(message);
  EXPECT_EQ(wire.handles.size(), 2u);

  NodeMessage received;
  ASSERT_TRUE(Receive(received, wire));
  EXPECT_EQ(received.ReadFeatureMask(56), 0x1234u);
  EXPECT_EQ(received.num_driver_objects(), 1u);
  OwnedDriverHandle object =
      received.TakeDriverObject(received.Read<uint32_t>(48));
  EXPECT_TRUE(object.is_valid());
  EXPECT_FALSE(received.TakeDriverObject(kNoDriverObject).is_valid());
}

TEST_F(NodeMessageTest, SerializingAnInvalidObjectFails) {
  NodeMessage message = NodeMessage::Build(Kind(id::kParcelObjects));
  OwnedDriverHandle objects[] = {Object(), Object()};
  message.AppendDriverObjects(objects);
  // The returned owner is a discarded temporary, so object 0 closes here. Object 1 stays with the
  // message and must still be closed after the failed serialization.
  message.TakeDriverObject(0);  // leaves a hole
  EXPECT_FALSE(message.SerializeForTransport(0));
  EXPECT_TRUE(message.transport_handles().empty());
}

TEST_F(NodeMessageTest, ValidatorTable) {
  std::vector<uint32_t> welcome(64 / 4, 0);
  welcome[0] = 64;
  welcome[48 / 4] = kNoDriverObject;
  // Cuts the record and makes its size field agree. At 56 bytes version 0 is complete and version
  // 1 absent; at 48 the driver object field of version 0 is cut off.
  auto with_size = [&](uint32_t size) {
    std::vector<uint32_t> record(welcome.begin(), welcome.begin() + size / 4);
    record[0] = size;
    return record;
  };
  // Words are laid out little-endian: in word 6 of an introduction, 2 sets byte 24, the side,
  // while 0x100 and 0x200 set byte 25, the type, to 1 and 2.
  struct Case {
    const char* name;
    Wire wire;
    bool valid;
  } cases[] = {
      {"23 bytes", {std::vector<uint8_t>(23, 0), {}}, false},
      {"24 bytes, unassigned id", Raw(8, {}), true},
      {"header size 32 with version 0", Raw(23, {16, 0, 5, 0}, 32, 0), false},
      {"header size 32 with version 1", Raw(23, {16, 0, 5, 0}, 32, 1), true},
      {"header size 28", Raw(23, {16, 0, 5, 0}, 28, 1), false},
      {"header larger than the message", Raw(8, {}, 32, 1), true},
      {"welcome without version 1", Raw(0, with_size(56)), true},
      {"welcome without all of version 0", Raw(0, with_size(48)), false},
      {"record size not a multiple of 8", Raw(23, {20, 0, 5, 0, 0}), false},
      {"record larger than the message", Raw(23, {24, 0, 5, 0}), false},
      {"no record", Raw(23, {}), false},
      {"introduction side 2",
       Raw(11, {48, 0, 0, 0, 0, 0, 2, 0, kNoDriverObject, kNoDriverObject, 0,
                0}),
       false},
      {"introduction type 1",
       Raw(11, {48, 0, 0, 0, 0, 0, 0x100, 0, kNoDriverObject,
                kNoDriverObject, 0, 0}),
       true},
      {"introduction type 2",
       Raw(11, {48, 0, 0, 0, 0, 0, 0x200, 0, kNoDriverObject,
                kNoDriverObject, 0, 0}),
       false},
      {"driver object that was not sent",
       Raw(14, {24, 0, 1, 0, 64, 0}), false},
      {"memory grant without memory",
       Raw(65, {16, 0, 4096, kNoDriverObject}), true},
  };
  // "header larger than the message" has no room for the header it claims.
  cases[5].wire.bytes.resize(24);
  // Index 5 depends on the order of the table, so a case inserted before it moves this patch to
  // another entry. Id 8 has no kind, so the header check alone refuses it: byte 0 claims 32 of 24
  // bytes.
  cases[5].valid = false;
  for (Case& c : cases) {
    NodeMessage message;
    EXPECT_EQ(Receive(message, c.wire), c.valid) << c.name;
  }

  // A longer record than ours: the rest is ignored.
  Wire longer = Raw(0, with_size(64));
  longer.bytes.resize(24 + 72, 0);
  // Raises the low byte of the record size from 64 to 72 to match the 8 added bytes.
  longer.bytes[24] = 72;
  NodeMessage message;
  EXPECT_TRUE(Receive(message, longer));
  EXPECT_EQ(message.ReadFeatureMask(56), 0u);
}

TEST_F(NodeMessageTest, VersionOneHeaderMovesTheRecord) {
  NodeMessage message;
  ASSERT_TRUE(Receive(message, Raw(23, {16, 0, 5, 0}, 32, 1)));
  EXPECT_EQ(message.header_size(), 32u);
  // Field offsets are relative to the record, so 8 means message offset 40 here, not 32 as with a
  // 24-byte header.
  EXPECT_EQ(message.Read<uint64_t>(8), 5u);
}

TEST_F(NodeMessageTest, ArrayBounds) {
  // ParcelTransfer with its inline data array at message offset 96.
  auto parcel = [](uint32_t num_bytes, uint32_t count) {
    std::vector<uint32_t> record(72 / 4, 0);
    record[0] = 72;
    // Header and record end at 96. The array's two counts and 8 bytes of data follow, 112 bytes in
    // all.
    record[48 / 4] = 96;
    record.push_back(num_bytes);
    record.push_back(count);
    record.resize(record.size() + 2, 0);
    return Raw(20, record);
  };
  // The byte count includes the array's own 8-byte header: 16 holds 8 one-byte elements but not 9,
  // 4 is less than the header, and 24 from offset 96 ends at 120, past 112.
  struct Case {
    uint32_t num_bytes;
    uint32_t count;
    bool valid;
  } cases[] = {
      {8, 1, false}, {16, 8, true}, {16, 9, false}, {8, 0, true},
      {4, 0, false}, {24, 0, false},  // past the message
      {12, 4, true},                  // odd byte counts still bound it
  };
  for (const Case& c : cases) {
    NodeMessage message;
    EXPECT_EQ(Receive(message, parcel(c.num_bytes, c.count)), c.valid)
        << c.num_bytes << "/" << c.count;
  }
}

TEST_F(NodeMessageTest, DriverObjectClaims) {
  // ReferralAdmitted names two driver objects.
  auto admitted = [&](uint32_t transport, uint32_t memory, int objects) {
    NodeMessage message = NodeMessage::Build(Kind(id::kReferralAdmitted));
    for (int i = 0; i < objects; ++i)
      message.AppendDriverObject(Object());
    message.Write<uint32_t>(40, transport);
    message.Write<uint32_t>(44, memory);
    return Send(message);
  };
  // Two objects have indices 0 and 1, so 2 is out of range. An object may be claimed once at most;
  // an unclaimed one is accepted and closed with the message.
  struct Case {
    const char* name;
    uint32_t transport;
    uint32_t memory;
    int objects;
    bool valid;
  } cases[] = {
      {"both named", 0, 1, 2, true},
      {"one named twice", 0, 0, 2, false},
      {"one named by no field", 1, kNoDriverObject, 2, true},
      {"index past the objects", 0, 2, 2, false},
  };
  for (const Case& c : cases) {
    NodeMessage message;
    EXPECT_EQ(Receive(message, admitted(c.transport, c.memory, c.objects)),
              c.valid)
        << c.name;
  }

  // Object runs may not overlap single objects or each other.
  NodeMessage relay = NodeMessage::Build(Kind(id::kRelayRequest));
  OwnedDriverHandle run[] = {Object(), Object()};
  auto [first, count] = relay.AppendDriverObjects(run);
  relay.Write<uint32_t>(32, first);
  // The run starts at 0 and holds 2 objects, so this claims indices 0 to 2 where only 0 and 1 were
  // sent.
  relay.Write<uint32_t>(36, count + 1);
  NodeMessage received;
  EXPECT_FALSE(Receive(received, Send(relay)));
}

TEST_F(NodeMessageTest, EntriesClaimingOneHandleTwice) {
  NodeMessage message = NodeMessage::Build(Kind(id::kParcelObjects));
  OwnedDriverHandle objects[] = {Object(1), Object(1)};
  auto [first, count] = message.AppendDriverObjects(objects);
  message.Write<uint32_t>(24, first);
  message.Write<uint32_t>(28, count);
  Wire wire = Send(message);
  ASSERT_EQ(wire.handles.size(), 2u);
  // Point the second entry at the first entry's handle, and add a handle no
  // entry claims.
  uint32_t entries;
  // Header offset 16 holds where the entry array starts. Past its 8-byte array header and the
  // first 8-byte entry, offset 4 of the second entry is its handle index, changed from 1 to 0.
  memcpy(&entries, wire.bytes.data() + 16, 4);
  wire.bytes[entries + 8 + 8 + 4] = 0;
  NodeMessage received;
  EXPECT_FALSE(Receive(received, wire));
  // Both platform handles were closed: the first by the deserialized
  // object, the second unclaimed (checked in TearDown).
}

TEST_F(NodeMessageTest, RelayedInnerMessages) {
  // The inner message is never serialized: its objects travel beside it.
  NodeMessage inner = NodeMessage::Build(Kind(id::kParcelObjects));
  inner.Write<uint64_t>(8, 7);
  // Names a run of 2 objects that inner itself does not hold; the cases below hand them over
  // separately.
  inner.Write<uint32_t>(24, 0);
  inner.Write<uint32_t>(28, 2);
  const std::vector<uint8_t> bytes(inner.data().begin(), inner.data().end());

  struct Case {
    const char* name;
    size_t num_bytes;
    int objects;
    bool valid;
  } cases[] = {
      {"objects as named", bytes.size(), 2, true},
      {"one object missing", bytes.size(), 1, false},
      {"an extra object", bytes.size(), 3, true},
      {"23 bytes", 23, 2, false},
      {"no record", 24, 2, false},
  };
  for (const Case& c : cases) {
    std::vector<OwnedDriverHandle> objects;
    for (int i = 0; i < c.objects; ++i)
      objects.push_back(Object());
    NodeMessage message;
    // The objects are moved in whatever the verdict, so refused cases must close them too for
    // TearDown to pass.
    EXPECT_EQ(message.DeserializeRelayed(
                  std::span(bytes).first(c.num_bytes), std::move(objects),
                  Kind(id::kParcelObjects)),
              c.valid)
        << c.name;
    if (c.valid) {
      EXPECT_EQ(message.Read<uint64_t>(8), 7u);
      EXPECT_TRUE(message.TakeDriverObject(1).is_valid());
    }
  }
}

// Damaged copies of valid messages: each gets a verdict, none crashes or
// leaks, and every accepted one can be read where its fields point.
TEST_F(NodeMessageTest, MutatedMessagesGetAVerdict) {
  std::vector<Wire> seeds;
  {
    NodeMessage m = NodeMessage::Build(Kind(id::kParcelTransfer));
    const uint32_t data = *m.AllocateArray(1, 13);
    m.Write<uint32_t>(48, data);
    const uint32_t types = *m.AllocateArray(4, 3);
    m.Write<uint32_t>(52, types);
    m.Write<uint32_t>(56, *m.AllocateArray(96, 1));
    OwnedDriverHandle objects[] = {Object(1), Object(2)};
    auto [first, count] = m.AppendDriverObjects(objects);
    m.Write<uint32_t>(64, first);
    m.Write<uint32_t>(68, count);
    seeds.push_back(Send(m));
  }
  {
    NodeMessage m = NodeMessage::Build(Kind(id::kReferralWelcome));
    m.Write<uint32_t>(68, m.AppendDriverObject(Object(1)));
    m.Write<uint32_t>(72, m.AppendDriverObject(Object(1)));
    m.Write<uint32_t>(76, kNoDriverObject);
    m.Write<uint32_t>(80, m.WriteFeatureMask(1));
    m.Write<uint32_t>(84, m.WriteFeatureMask(3));
    seeds.push_back(Send(m));
  }
  {
    NodeMessage m = NodeMessage::Build(Kind(id::kIntroduction));
    m.Write<uint8_t>(24, 1);
    m.Write<uint32_t>(32, m.AppendDriverObject(Object(1)));
    m.Write<uint32_t>(36, kNoDriverObject);
    seeds.push_back(Send(m));
  }
  // The seeds' handles are templates; every try gets fresh ones.
  for (Wire& seed : seeds) {
    for (IpczDriverHandle handle : seed.handles)
      driver_.Close(handle, 0, nullptr);
  }

  // A fixed seed repeats the same mutations on each run, so a failure can be reproduced and the
  // totals checked at the end stay steady.
  std::mt19937 random(20261217);
  // Boundary values for sizes, offsets and indices: 0xfffffff8 plus an 8-byte array header wraps
  // to 0 in 32 bits, and 0xffffffff means no object. The modulo 11 below must match the number of
  // entries.
  const uint32_t interesting[] = {0, 1, 7, 8, 16, 24, 0xff, 0xffff,
                                  0x7fffffff, 0xfffffff8, 0xffffffff};
  int accepted = 0;
  int rejected = 0;
  for (int i = 0; i < 4000; ++i) {
    const Wire& seed = seeds[i % seeds.size()];
    Wire wire;
    wire.bytes = seed.bytes;
    size_t num_handles = seed.handles.size();
    const int mutations = 1 + random() % 3;
    for (int m = 0; m < mutations; ++m) {
      // Mutations stack, so the size is read anew each time. A cut can leave 0 bytes, and the
      // guards below avoid a modulo by zero.
      const size_t size = wire.bytes.size();
      switch (random() % 6) {
        case 0:
          if (size)
            wire.bytes[random() % size] ^= uint8_t(1u << (random() % 8));
          break;
        case 1:
          if (size)
            wire.bytes[random() % size] = uint8_t(random());
          break;
        case 2:
          if (size >= 4) {
            const uint32_t value = interesting[random() % 11];
            memcpy(wire.bytes.data() + (random() % (size / 4)) * 4, &value,
                   4);
          }
          break;
        case 3:
          wire.bytes.resize(random() % (size + 1));
          break;
        case 4:
          wire.bytes.resize(size + 8 * (1 + random() % 4), 0);
          break;
        case 5:
          // Picks from none up to one more than the seed's handles, so entries can point past what
          // arrived and handles can go unclaimed.
          num_handles = random() % (seed.handles.size() + 2);
          break;
      }
    }
    for (size_t h = 0; h < num_handles; ++h)
      wire.handles.push_back(driver_.NewPlatformHandle());

    NodeMessage message;
    const bool valid = Receive(message, wire);
    (valid ? accepted : rejected)++;
    if (valid && message.size() > 2) {
      // Read everything the table let through.
      if (const NodeMessageKind* kind = FindNodeMessageKind(message.id())) {
        for (const ParamsVersion& version : kind->versions) {
          if (!message.HasField(version.offset, version.size))
            break;
          for (const ParamField& field : version.fields) {
            if (field.kind != ParamFieldKind::kArray)
              continue;
            // An array the table let through lies whole inside the
            // message, its elements inside its byte count.
            const uint32_t offset =
                message.Read<uint32_t>(version.offset + field.offset);
            if (offset == 0)
              continue;
            const std::span<const uint8_t> bytes = message.data();
            // Fatal on failure, because the memcpy below would read outside the message.
            ASSERT_LE(size_t{offset} + 8, bytes.size());
            uint32_t byte_count;
            memcpy(&byte_count, bytes.data() + offset, 4);
            EXPECT_LE(size_t{offset} + byte_count, bytes.size());
            const NodeMessage::ArrayView array = message.GetArray(offset);
            EXPECT_EQ(array.data, bytes.data() + offset + 8);
            // Widened before multiplying: 0x10000000 elements of 96 bytes would wrap to 0 in 32
            // bits and pass.
            EXPECT_LE(uint64_t{array.count} * field.array_element_size + 8,
                      byte_count);
          }
        }
      }
    }
  }
  // Without these bounds, a validator that refuses or accepts everything could pass the loop. The
  // refusal count shows that some damage got past the table checks and reached the driver.
  EXPECT_GT(accepted, 100);
  EXPECT_GT(rejected, 1000);
  EXPECT_GT(driver_.refusals, 0);
}

}  // namespace
}  // namespace ipcz
