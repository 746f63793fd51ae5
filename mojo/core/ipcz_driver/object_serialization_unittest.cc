#include <windows.h>

#include <string.h>

#include <vector>

#include "gtest/gtest.h"
#include "mojo/core/ipcz_driver/transport.h"
#include "mojo/core/ipcz_driver/wrapped_platform_handle.h"

namespace mojo::core {
namespace {

bool IsOpen(uint64_t value) {
  DWORD flags = 0;
  return ::GetHandleInformation(
             reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)),
             &flags) != 0;
}

// The open handles of this process, found by asking about every value up
// to a bound far above what the tests use.
int CountOpenHandles() {
  int count = 0;
  for (uintptr_t value = 4; value < 0x10000; value += 4) {
    DWORD flags = 0;
    if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags))
      ++count;
  }
  return count;
}

HANDLE NewEvent() {
  return ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

uint64_t Duplicate(HANDLE handle) {
  HANDLE copy = nullptr;
  EXPECT_TRUE(::DuplicateHandle(::GetCurrentProcess(), handle,
                                ::GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
  return reinterpret_cast<uintptr_t>(copy);
}

ipcz::Ref<Transport> MakeTransport(NodeType own,
                                   NodeType peer,
                                   bool peer_is_current) {
  return Transport::Create(
      own, peer, base::win::ScopedHandle(),
      peer_is_current ? base::Process::Current() : base::Process(), false);
}

std::vector<uint8_t> Envelope(uint32_t type,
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

const std::vector<uint8_t> kWrappedRecord = {8, 0, 0, 0, 0, 0, 0, 0};

TEST(ObjectSerializationTest, ReceiverProcessHandlesArePushedAndTaken) {
  // A broker sending to a peer whose process it holds (here: this one).
  ipcz::Ref<Transport> sender =
      MakeTransport(NodeType::kBroker, NodeType::kNonBroker, true);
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
  EXPECT_EQ(size, 16u + 8u + 8u);
  EXPECT_EQ(wrapped->handle().Get(), event);
  size = sizeof(data);
  size_t handles = 5;
  const int open_before = CountOpenHandles();
  ASSERT_EQ(sender->SerializeObject(*wrapped, data, &size, &handles),
            ipcz::IPCZ_RESULT_OK);
  EXPECT_EQ(handles, 0u);
  EXPECT_EQ(data[12], 1);  // receiver-process handles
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
  EXPECT_EQ(reinterpret_cast<uintptr_t>(rebuilt->handle().Get()), value);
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
  EXPECT_EQ(value, reinterpret_cast<uintptr_t>(event));
  EXPECT_TRUE(IsOpen(value));  // until the receiver takes it out
  const int open_before = CountOpenHandles();
  ipcz::Ref<DriverObject> object;
  ASSERT_EQ(receiver->DeserializeObject({data, size}, &object),
            ipcz::IPCZ_RESULT_OK);
  auto* rebuilt = static_cast<WrappedPlatformHandle*>(object.get());
  EXPECT_TRUE(::SetEvent(rebuilt->handle().Get()));
  // Taken out of the sender, closing it there: one handle, not two.
  EXPECT_EQ(CountOpenHandles(), open_before);
}

TEST(ObjectSerializationTest, NonBrokersWithoutTheRightToPushAreRefused) {
  ipcz::Ref<Transport> sender =
      MakeTransport(NodeType::kNonBroker, NodeType::kNonBroker, false);
  ipcz::Ref<WrappedPlatformHandle> wrapped =
      WrappedPlatformHandle::Create(base::win::ScopedHandle(NewEvent()));
  uint8_t data[64];
  size_t size = sizeof(data);
  EXPECT_EQ(sender->SerializeObject(*wrapped, data, &size, nullptr),
            ipcz::IPCZ_RESULT_PERMISSION_DENIED);
  EXPECT_TRUE(wrapped->handle().IsValid());
}

TEST(ObjectSerializationTest, MalformedEnvelopes) {
  ipcz::Ref<Transport> receiver =
      MakeTransport(NodeType::kNonBroker, NodeType::kBroker, false);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    ipcz::IpczResult result;
  };
  std::vector<uint8_t> short_header = Envelope(4, 1, {}, kWrappedRecord);
  short_header[0] = 15;
  std::vector<uint8_t> long_header = Envelope(4, 1, {}, {});
  long_header[0] = 17;
  std::vector<uint8_t> too_many = Envelope(4, 1, {}, kWrappedRecord);
  too_many[8] = 2;
  const Case cases[] = {
      {"type 2", Envelope(2, 1, {}, {}), ipcz::IPCZ_RESULT_UNIMPLEMENTED},
      {"type 6", Envelope(6, 1, {}, {}), ipcz::IPCZ_RESULT_UNIMPLEMENTED},
      {"type 9", Envelope(9, 1, {}, {}), ipcz::IPCZ_RESULT_INVALID_ARGUMENT},
      {"type 3", Envelope(3, 1, {}, {}), ipcz::IPCZ_RESULT_INVALID_ARGUMENT},
      {"mode 2", Envelope(4, 2, {}, kWrappedRecord),
       ipcz::IPCZ_RESULT_INVALID_ARGUMENT},
      {"header size 15", short_header, ipcz::IPCZ_RESULT_INVALID_ARGUMENT},
      {"header beyond data", long_header, ipcz::IPCZ_RESULT_INVALID_ARGUMENT},
      {"handle count beyond data", too_many,
       ipcz::IPCZ_RESULT_INVALID_ARGUMENT},
      {"handle value 0", Envelope(4, 1, {0}, kWrappedRecord),
       ipcz::IPCZ_RESULT_INVALID_ARGUMENT},
      {"pseudo-handle", Envelope(4, 1, {0xFFFFFFFF}, kWrappedRecord),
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
    const uint64_t good = Duplicate(event);
    ipcz::Ref<DriverObject> object;
    EXPECT_EQ(from_broker->DeserializeObject(
                  Envelope(4, 1, {good, 0}, kWrappedRecord), &object),
              ipcz::IPCZ_RESULT_INVALID_ARGUMENT);
    EXPECT_FALSE(IsOpen(good));
  }
  {
    SCOPED_TRACE("a good value after a bad one");
    const uint64_t good = Duplicate(event);
    ipcz::Ref<DriverObject> object;
    EXPECT_EQ(from_broker->DeserializeObject(
                  Envelope(4, 1, {0, good}, kWrappedRecord), &object),
              ipcz::IPCZ_RESULT_INVALID_ARGUMENT);
    EXPECT_FALSE(IsOpen(good));
  }
  {
    SCOPED_TRACE("an object refused after its handles were taken");
    const uint64_t first = Duplicate(event);
    const uint64_t second = Duplicate(event);
    ipcz::Ref<DriverObject> object;
    EXPECT_EQ(from_broker->DeserializeObject(
                  Envelope(4, 1, {first, second}, kWrappedRecord), &object),
              ipcz::IPCZ_RESULT_INVALID_ARGUMENT);
    EXPECT_FALSE(IsOpen(first));
    EXPECT_FALSE(IsOpen(second));
  }
  {
    SCOPED_TRACE("sender-process handles left in the sender");
    ipcz::Ref<Transport> holds_sender =
        MakeTransport(NodeType::kBroker, NodeType::kNonBroker, true);
    const uint64_t good = Duplicate(event);
    ipcz::Ref<DriverObject> object;
    EXPECT_EQ(holds_sender->DeserializeObject(
                  Envelope(4, 0, {0, good}, kWrappedRecord), &object),
              ipcz::IPCZ_RESULT_INVALID_ARGUMENT);
    EXPECT_FALSE(IsOpen(good));
  }
  ::CloseHandle(event);
}

}  // namespace
}  // namespace mojo::core
