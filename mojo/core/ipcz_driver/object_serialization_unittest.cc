/*
 * Checks how transports write driver objects into envelopes and rebuild them, with one process
 * playing both sender and receiver. A transport given the current process as its peer duplicates
 * handles from this process into itself, so pushing and taking out both run without a child
 * process. Round trips go through SerializeObject and then DeserializeObject, while the refusal
 * tests feed hand-built bytes straight to DeserializeObject. Ownership is judged by whether a raw
 * handle value is still open and by the process's count of open handles, so each baseline count is
 * taken after the test's own event exists.
 */
#include <windows.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "mojo/core/ipcz_driver/transport.h"
#include "mojo/core/ipcz_driver/wrapped_platform_handle.h"
#include "mojo/core/test/process_counters.h"

namespace mojo::core {
namespace {

using test::CountOpenHandles;

// Asks the system about the value in this process's handle table. A closed value can be given out
// again to a new handle, so the answer means something only if no handle was opened in between.
bool IsOpen(uint64_t value) {
  DWORD flags = 0;
  return ::GetHandleInformation(
             reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)),
             &flags) != 0;
}

// A manual-reset event, unsignaled and unnamed. The caller owns the raw handle until it wraps or
// closes it.
HANDLE NewEvent() {
  return ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

// Makes a second handle to the same object and returns its bare value with no owner, as a value in
// an envelope has none. Whoever reads the envelope must close it, or the test must. If duplication
// fails, the result is 0, which the receiver refuses.
uint64_t DuplicateForWire(HANDLE handle) {
  HANDLE copy = nullptr;
  EXPECT_TRUE(::DuplicateHandle(::GetCurrentProcess(), handle,
                                ::GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
  return reinterpret_cast<uintptr_t>(copy);
}

// With peer_is_current false the transport holds no peer process, so it can neither push handles
// nor duplicate them out. The final false turns handle type checks off: CheckHandleType has no
// event type in its list, and the tests send events.
ipcz::Ref<Transport> MakeTransport(NodeType own,
                                   NodeType peer,
                                   bool peer_is_current) {
  return Transport::Create(
      own, peer, base::win::ScopedHandle(),
      peer_is_current ? base::Process::Current() : base::Process(), false);
}

// Writes the envelope byte by byte, so tests can also build ones that SerializeObject would not.
// The header size is at offset 0, the type at 4, the handle count at 8 and the mode at 12; the
// values start at 16 and the object data follows them. Two values and an 8-byte record give 16 +
// 16 + 8 = 40 bytes.
std::vector<uint8_t> SerializedEnvelope(uint32_t type,
                                        uint8_t mode,
                                        std::vector<uint64_t> values,
                                        std::vector<uint8_t> object_data) {
  std::vector<uint8_t> data(16 + 8 * values.size());
  const uint32_t header_size = 16;
  const uint32_t count = static_cast<uint32_t>(values.size());
  memcpy(data.data(), &header_size, 4);
  memcpy(data.data() + 4, &type, 4);
  memcpy(data.data() + 8, &count, 4);
  data[12] = mode;
  for (size_t i = 0; i < values.size(); ++i)
    memcpy(data.data() + 16 + 8 * i, &values[i], 8);
  data.insert(data.end(), object_data.begin(), object_data.end());
  return data;
}

// Object data that is accepted together with exactly one handle. The first byte matches the
// record's own length of 8; the mutation test changes it, or the byte at offset 4, and expects a
// refusal.
const std::vector<uint8_t> kWrappedRecord = {8, 0, 0, 0, 0, 0, 0, 0};

TEST(ObjectSerializationTest, ReceiverProcessHandlesArePushedAndTaken) {
  // A broker sending to a peer whose process it holds (here: this one).
  ipcz::Ref<Transport> sender =
      MakeTransport(NodeType::kBroker, NodeType::kNonBroker, true);
  // Needs no process handle: pushed values already belong to this process, and they are accepted
  // because the peer is a broker and type checks are off.
  ipcz::Ref<Transport> receiver =
      MakeTransport(NodeType::kNonBroker, NodeType::kBroker, false);
  const HANDLE event = NewEvent();
  ipcz::Ref<WrappedPlatformHandle> wrapped =
      WrappedPlatformHandle::Create(base::win::ScopedHandle(event));
  uint8_t data[64];
  size_t size = 0;
  // A capacity of 0 reports the size and leaves the object alone.
  EXPECT_EQ(sender->SerializeObject(*wrapped, data, &size, nullptr),
            ipcz::IPCZ_RESULT_RESOURCE_EXHAUSTED);
  // Header, one handle value and the wrapped record: 32 bytes, which fit the 64-byte buffer on the
  // second call.
  EXPECT_EQ(size, 16u + 8u + 8u);
  EXPECT_EQ(wrapped->handle().Get(), event);
  size = sizeof(data);
  // Starts at a nonzero number so that the 0 expected below must have been written by the call.
  // Handles travel as values inside the data and are not reported separately.
  size_t handles = 5;
  const int open_before = CountOpenHandles();
  ASSERT_EQ(sender->SerializeObject(*wrapped, data, &size, &handles),
            ipcz::IPCZ_RESULT_OK);
  EXPECT_EQ(handles, 0u);
  EXPECT_EQ(data[12], 1);  // receiver-process handles
  // The first handle value follows the 16-byte header directly.
  uint64_t value;
  memcpy(&value, data + 16, 8);
  EXPECT_TRUE(IsOpen(value));
  // The sender's own handle was closed as the copy was made (the system may
  // give the copy the same value).
  EXPECT_FALSE(wrapped->handle().IsValid());
  EXPECT_EQ(CountOpenHandles(), open_before);

  ipcz::Ref<DriverObject> object;
  ASSERT_EQ(receiver->DeserializeObject({data, size}, &object),
            ipcz::IPCZ_RESULT_OK);
  ASSERT_EQ(object->type(), DriverObjectType::kWrappedPlatformHandle);
  auto* rebuilt = static_cast<WrappedPlatformHandle*>(object.get());
  // A pushed handle is taken over under the value it was sent with, not duplicated a second time.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(rebuilt->handle().Get()), value);
  // Signaling the event shows that the handle still refers to the event and kept the right to
  // modify it.
  EXPECT_TRUE(::SetEvent(rebuilt->handle().Get()));
}

TEST(ObjectSerializationTest, SenderProcessHandlesAreDuplicatedOut) {
  // A non-broker without the broker's process handle sends its own value.
  ipcz::Ref<Transport> sender =
      MakeTransport(NodeType::kNonBroker, NodeType::kBroker, false);
  // The receiving broker holds the sender's process (this one).
  ipcz::Ref<Transport> receiver =
      MakeTransport(NodeType::kBroker, NodeType::kNonBroker, true);
  const HANDLE event = NewEvent();
  ipcz::Ref<WrappedPlatformHandle> wrapped =
      WrappedPlatformHandle::Create(base::win::ScopedHandle(event));
  uint8_t data[64];
  size_t size = sizeof(data);
  ASSERT_EQ(sender->SerializeObject(*wrapped, data, &size, nullptr),
            ipcz::IPCZ_RESULT_OK);
  EXPECT_EQ(data[12], 0);
  uint64_t value;
  memcpy(&value, data + 16, 8);
  // In this mode the sender gives up ownership without closing, so the number in the envelope is
  // the original handle's own.
  EXPECT_EQ(value, reinterpret_cast<uintptr_t>(event));
  EXPECT_TRUE(IsOpen(value));  // until the receiver takes it out
  // Counted while the sent handle is still open without an owner. Taking it out opens one handle
  // and closes one, which leaves the count unchanged.
  const int open_before = CountOpenHandles();
  ipcz::Ref<DriverObject> object;
  ASSERT_EQ(receiver->DeserializeObject({data, size}, &object),
            ipcz::IPCZ_RESULT_OK);
  auto* rebuilt = static_cast<WrappedPlatformHandle*>(object.get());
  EXPECT_TRUE(::SetEvent(rebuilt->handle().Get()));
  // Taken out of the sender, closing it there: one handle, not two.
  EXPECT_EQ(CountOpenHandles(), open_before);
}

// Over an isolated connection each side counts the other as a broker. From
// a peer invited as untrusted, a value said to be already in this process
// is refused and the handle it names stays open here; the peer's own
// values are still duplicated out of its process.
TEST(ObjectSerializationTest, UntrustedPeersCannotNameHandlesOfThisProcess) {
  const HANDLE event = NewEvent();
  const uint64_t value = reinterpret_cast<uintptr_t>(event);
  // The broker peer type alone would let the value through; it is the type check flag, with a peer
  // that is not this process, that makes the receiver refuse it.
  ipcz::Ref<Transport> untrusted = Transport::Create(
      NodeType::kBroker, NodeType::kBroker, base::win::ScopedHandle(),
      base::Process(), /*check_handle_types=*/true);
  ipcz::Ref<DriverObject> object;
  EXPECT_EQ(
      untrusted->DeserializeObject(
          SerializedEnvelope(
              static_cast<uint32_t>(DriverObjectType::kWrappedPlatformHandle),
              1, {value}, kWrappedRecord),
          &object),
      ipcz::IPCZ_RESULT_INVALID_ARGUMENT);
  EXPECT_FALSE(object);
  // The refusal comes before the value is wrapped in an owner, so nothing closes the handle it
  // names.
  EXPECT_TRUE(IsOpen(value));

  // The same peer's handle left in its process (here: this one) is taken.
  ipcz::Ref<Transport> untrusted_with_process = Transport::Create(
      NodeType::kBroker, NodeType::kBroker, base::win::ScopedHandle(),
      base::Process::Current(), /*check_handle_types=*/true);
  // A copy is sent because taking a handle out closes the source; the original event must stay
  // open for the check at the end.
  const uint64_t copy = DuplicateForWire(event);
  ASSERT_EQ(
      untrusted_with_process->DeserializeObject(
          SerializedEnvelope(
              static_cast<uint32_t>(DriverObjectType::kWrappedPlatformHandle),
              0, {copy}, kWrappedRecord),
          &object),
      ipcz::IPCZ_RESULT_OK);
  auto* rebuilt = static_cast<WrappedPlatformHandle*>(object.get());
  EXPECT_TRUE(::SetEvent(rebuilt->handle().Get()));
  EXPECT_TRUE(IsOpen(value));
  ::CloseHandle(event);
}

// A named server's client leaves its handles for the server to take, even
// when it holds the server's process.
TEST(ObjectSerializationTest, ClientsOfNamedServersDoNotPush) {
  // A broker that holds its peer's process would normally push, so only the setter below makes it
  // leave the handle here.
  ipcz::Ref<Transport> client =
      MakeTransport(NodeType::kBroker, NodeType::kBroker, true);
  client->set_push_handles_to_peer(false);
  const HANDLE event = NewEvent();
  ipcz::Ref<WrappedPlatformHandle> wrapped =
      WrappedPlatformHandle::Create(base::win::ScopedHandle(event));
  uint8_t data[64];
  size_t size = sizeof(data);
  ASSERT_EQ(client->SerializeObject(*wrapped, data, &size, nullptr),
            ipcz::IPCZ_RESULT_OK);
  EXPECT_EQ(data[12], 0);  // sender-process handles
  uint64_t value;
  memcpy(&value, data + 16, 8);
  // No receiver takes this handle, and the wrapper no longer owns it, so the test closes it
  // itself.
  EXPECT_EQ(value, reinterpret_cast<uintptr_t>(event));
  ::CloseHandle(event);
}

TEST(ObjectSerializationTest, NonBrokersWithoutTheRightToPushAreRefused) {
  ipcz::Ref<Transport> sender =
      MakeTransport(NodeType::kNonBroker, NodeType::kNonBroker, false);
  ipcz::Ref<WrappedPlatformHandle> wrapped =
      WrappedPlatformHandle::Create(base::win::ScopedHandle(NewEvent()));
  uint8_t data[64];
  size_t size = sizeof(data);
  // The right to send handles is checked before the buffer size and before the object is
  // serialized, which is why the wrapper still owns its handle afterwards.
  EXPECT_EQ(sender->SerializeObject(*wrapped, data, &size, nullptr),
            ipcz::IPCZ_RESULT_PERMISSION_DENIED);
  EXPECT_TRUE(wrapped->handle().IsValid());
}

// None of these envelopes names a real handle, so only the result and the untouched output are
// checked.
TEST(ObjectSerializationTest, MalformedEnvelopes) {
  ipcz::Ref<Transport> receiver =
      MakeTransport(NodeType::kNonBroker, NodeType::kBroker, false);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    ipcz::IpczResult result;
  };
  std::vector<uint8_t> short_header =
      SerializedEnvelope(4, 1, {}, kWrappedRecord);
  // Changes the low byte of the little-endian header size to one less than the smallest size
  // allowed.
  short_header[0] = 15;
  std::vector<uint8_t> long_header = SerializedEnvelope(4, 1, {}, {});
  // The envelope is only its 16-byte header, so a header size of 17 reaches past the end.
  long_header[0] = 17;
  std::vector<uint8_t> too_many = SerializedEnvelope(4, 1, {}, kWrappedRecord);
  // Eight bytes follow the header, room for one value, while the count claims two.
  too_many[8] = 2;
  // Types 2 and 6 are known but cannot be rebuilt, and 9 is above the highest known type. Type 3
  // passes the envelope checks and fails only when no object comes out of the build step.
  const Case cases[] = {
      {"type 2", SerializedEnvelope(2, 1, {}, {}),
       ipcz::IPCZ_RESULT_UNIMPLEMENTED},
      {"type 6", SerializedEnvelope(6, 1, {}, {}),
       ipcz::IPCZ_RESULT_UNIMPLEMENTED},
      {"type 9", SerializedEnvelope(9, 1, {}, {}),
       ipcz::IPCZ_RESULT_INVALID_ARGUMENT},
      {"type 3", SerializedEnvelope(3, 1, {}, {}),
       ipcz::IPCZ_RESULT_INVALID_ARGUMENT},
      {"mode 2", SerializedEnvelope(4, 2, {}, kWrappedRecord),
       ipcz::IPCZ_RESULT_INVALID_ARGUMENT},
      {"header size 15", short_header, ipcz::IPCZ_RESULT_INVALID_ARGUMENT},
      {"header beyond data", long_header, ipcz::IPCZ_RESULT_INVALID_ARGUMENT},
      {"handle count beyond data", too_many,
       ipcz::IPCZ_RESULT_INVALID_ARGUMENT},
      {"handle value 0", SerializedEnvelope(4, 1, {0}, kWrappedRecord),
       ipcz::IPCZ_RESULT_INVALID_ARGUMENT},
      {"pseudo-handle", SerializedEnvelope(4, 1, {0xFFFFFFFF}, kWrappedRecord),
       ipcz::IPCZ_RESULT_INVALID_ARGUMENT},
      {"short data", {16, 0, 0}, ipcz::IPCZ_RESULT_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ipcz::Ref<DriverObject> object;
    EXPECT_EQ(receiver->DeserializeObject(c.data, &object), c.result);
    EXPECT_FALSE(object);
  }
}

TEST(ObjectSerializationTest, HandlesThatWillNotBeDeliveredAreClosed) {
  ipcz::Ref<Transport> from_broker =
      MakeTransport(NodeType::kNonBroker, NodeType::kBroker, false);
  const HANDLE event = NewEvent();
  {
    SCOPED_TRACE("a bad value after a good one");
    // This value is taken first and then closed along with the receiver's list when the 0 after it
    // is refused.
    const uint64_t good = DuplicateForWire(event);
    ipcz::Ref<DriverObject> object;
    EXPECT_EQ(from_broker->DeserializeObject(
                  SerializedEnvelope(4, 1, {good, 0}, kWrappedRecord), &object),
              ipcz::IPCZ_RESULT_INVALID_ARGUMENT);
    EXPECT_FALSE(IsOpen(good));
  }
  {
    SCOPED_TRACE("a good value after a bad one");
    // Here the loop stops at the first value, so the good one is closed only because the receiver
    // goes on to take and close the rest.
    const uint64_t good = DuplicateForWire(event);
    ipcz::Ref<DriverObject> object;
    EXPECT_EQ(from_broker->DeserializeObject(
                  SerializedEnvelope(4, 1, {0, good}, kWrappedRecord), &object),
              ipcz::IPCZ_RESULT_INVALID_ARGUMENT);
    EXPECT_FALSE(IsOpen(good));
  }
  {
    // The record is valid for one handle. With two, both are taken before the object is refused,
    // and both must still be closed.
    SCOPED_TRACE("an object refused after its handles were taken");
    const uint64_t first = DuplicateForWire(event);
    const uint64_t second = DuplicateForWire(event);
    ipcz::Ref<DriverObject> object;
    EXPECT_EQ(
        from_broker->DeserializeObject(
            SerializedEnvelope(4, 1, {first, second}, kWrappedRecord), &object),
        ipcz::IPCZ_RESULT_INVALID_ARGUMENT);
    EXPECT_FALSE(IsOpen(first));
    EXPECT_FALSE(IsOpen(second));
  }
  {
    // The receiver needs the sender's process to reach these values. Without the clean-up, the
    // good handle would stay open in the sender with no one left to close it.
    SCOPED_TRACE("sender-process handles left in the sender");
    ipcz::Ref<Transport> holds_sender =
        MakeTransport(NodeType::kBroker, NodeType::kNonBroker, true);
    const uint64_t good = DuplicateForWire(event);
    ipcz::Ref<DriverObject> object;
    EXPECT_EQ(holds_sender->DeserializeObject(
                  SerializedEnvelope(4, 0, {0, good}, kWrappedRecord), &object),
              ipcz::IPCZ_RESULT_INVALID_ARGUMENT);
    EXPECT_FALSE(IsOpen(good));
  }
  ::CloseHandle(event);
}

// Thousands of damaged envelopes from a broker, whose handles travel as
// values already in this process. Each damage has the verdict the envelope
// rules give; a refused envelope whose handles could be read closes them, an
// accepted one owns them, and nothing is left open afterwards.
TEST(ObjectSerializationTest, MutatedEnvelopesGetTheirVerdict) {
  ipcz::Ref<Transport> from_broker =
      MakeTransport(NodeType::kNonBroker, NodeType::kBroker, false);
  const HANDLE event = NewEvent();
  // A value no handle of this process has: the tests open far fewer.
  uint64_t unopened = 0x7fff0;
  // The value must pass the plausibility test and fail only when the system is asked, so it has to
  // be unused here.
  ASSERT_FALSE(IsOpen(unopened));
  // 0 and the values whose low 32 bits are 0xFFFFFFF4 or higher are refused by number alone;
  // 0xFFFFFFF4 is the first one past the limit.
  const uint64_t kBadValues[] = {0, unopened, 0xFFFFFFF4, 0xFFFFFFFF,
                                 0xFFFFFFFFFFFFFFFF};
  constexpr auto kInvalid = ipcz::IPCZ_RESULT_INVALID_ARGUMENT;
  const int open_before = CountOpenHandles();

  // The fixed seed makes every run produce the same damage, so a case number in a failure can be
  // reproduced.
  std::mt19937 random(115);
  for (int i = 0; i < 3000; ++i) {
    // A wrapped handle (one value) or a transport (two values).
    const bool transport = i % 2;
    std::vector<uint64_t> values = {DuplicateForWire(event)};
    if (transport)
      values.push_back(DuplicateForWire(event));
    std::vector<uint8_t> data =
        transport ? SerializedEnvelope(0, 1, values, {1, 0, 0, 0, 0, 0, 0, 0})
                  : SerializedEnvelope(4, 1, values, kWrappedRecord);
    // Offset of the object data: 24 with one value, 32 with two. It is computed here because one
    // case below removes an entry from values.
    const size_t record = 16 + 8 * values.size();
    ipcz::IpczResult expected = ipcz::IPCZ_RESULT_OK;
    // Whether the envelope gets as far as its handles: if not, they stay
    // where they are and are closed here.
    bool handles_read = true;
    std::string what;
    switch (random() % 10) {
      case 0:
        what = "unchanged";
        break;
      case 1:
        what = "cut into the header";
        data.resize(random() % 16);
        expected = kInvalid;
        handles_read = false;
        break;
      case 2:
        what = "header size out of range";
        // Either 0 to 15, below the minimum, or one past the end: 33 for a wrapped handle, 41 for
        // a transport. Both fit in the low byte, so the other bytes stay 0.
        data[0] = static_cast<uint8_t>(random() % 2 ? random() % 16
                                                    : data.size() + 1);
        expected = kInvalid;
        handles_read = false;
        break;
      case 3:
        what = "unknown transfer mode";
        data[12] = static_cast<uint8_t>(2 + random() % 254);
        expected = kInvalid;
        handles_read = false;
        break;
      case 4: {
        // These types are turned away before the handles are read, so the sender's values stay
        // open although the envelope is otherwise well formed.
        const uint32_t kUnbuilt[] = {2, 6, 7, 8};
        const uint32_t kUnknown[] = {9, 10, 255, 0x80000000, 0xffffffff};
        const bool known = random() % 2;
        const uint32_t type =
            known ? kUnbuilt[random() % 4] : kUnknown[random() % 5];
        what = "object type " + std::to_string(type);
        memcpy(data.data() + 4, &type, 4);
        expected = known ? ipcz::IPCZ_RESULT_UNIMPLEMENTED : kInvalid;
        handles_read = false;
        break;
      }
      case 5: {
        what = "more handles than the data holds";
        // The receiver compares the count with all the bytes after the header, object data
        // included. A wrapped envelope has 16 such bytes, room for two values, so 3 is the
        // smallest count sure to be refused at this step.
        const uint32_t count =
            static_cast<uint32_t>((data.size() - 16) / 8 + 1 + random() % 100);
        memcpy(data.data() + 8, &count, 4);
        expected = kInvalid;
        handles_read = false;
        break;
      }
      case 6: {
        what = "a value that is no handle of ours";
        const size_t at = random() % values.size();
        memcpy(data.data() + 16 + 8 * at, &kBadValues[random() % 5], 8);
        ::CloseHandle(reinterpret_cast<HANDLE>(values[at]));
        // The replaced handle is no longer named by the envelope, so it was closed above and is
        // dropped from the list. For a transport the other value remains, and it must be closed
        // whether it comes before or after the bad one.
        values.erase(values.begin() + at);
        expected = kInvalid;
        break;
      }
      case 7:
        what = "object data cut short";
        // Keeps 0 to 7 of the 8 object bytes. The handle values are intact, so they are taken
        // before the object is refused.
        data.resize(record + random() % (transport ? 8 : 8));
        expected = kInvalid;
        break;
      case 8:
        if (transport) {
          what = "a node type that does not exist";
          data[record] = static_cast<uint8_t>(2 + random() % 254);
        } else {
          what = "a wrapped record of another kind";
          data[record + 4] = static_cast<uint8_t>(1 + random() % 255);
        }
        expected = kInvalid;
        break;
      case 9:
        what = transport ? "unused flag bytes" : "a wrapped record size";
        if (transport) {
          // The last byte of a transport's record may hold anything, so the envelope is still
          // expected to be accepted.
          data[record + 7] = static_cast<uint8_t>(random());
        } else {
          const uint8_t kSizes[] = {0, 1, 7, 9, 12};
          data[record] = kSizes[random() % 5];
          expected = kInvalid;
        }
        break;
    }
    SCOPED_TRACE(testing::Message() << "case " << i << ": " << what);
    ipcz::Ref<DriverObject> object;
    EXPECT_EQ(from_broker->DeserializeObject(data, &object), expected);
    EXPECT_EQ(static_cast<bool>(object), expected == ipcz::IPCZ_RESULT_OK);
    // Closing a value that was not read both proves that the receiver left it alone and cleans it
    // up. After a later refusal the values must already be closed; after success the object owns
    // them.
    for (uint64_t value : values) {
      if (!handles_read) {
        EXPECT_TRUE(::CloseHandle(reinterpret_cast<HANDLE>(value)));
      } else if (expected != ipcz::IPCZ_RESULT_OK) {
        EXPECT_FALSE(IsOpen(value));
      }
    }
    // Releases the handles of an accepted object in each round, so that they do not show up in the
    // final count.
    if (object)
      object->Close();
  }
  // The event is open in both counts, so any difference is a handle left open or closed once too
  // often during the rounds.
  EXPECT_EQ(CountOpenHandles(), open_before);
  ::CloseHandle(event);
}

}  // namespace
}  // namespace mojo::core
