/*
 * Checks the wire encoding from two sides: the bytes the writers produce are compared with stored
 * hexadecimal, and strings, values, files, paths and handles are written into a message and read
 * back out. A test reserves fields in a Message, writes at the offsets it gets, and turns an
 * offset into an address at the moment of reading. Some tests then overwrite single fields, to see
 * how the readers take null pointers, infinite numbers and unknown tags. Two others expect the
 * process to die on input that is refused.
 */
#include "mojo/public/cpp/bindings/serialization.h"

#include <windows.h>

#include <map>
#include <string>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/strings/string_number_conversions.h"
#include "gtest/gtest.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/file_serialization.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"
#include "mojo/public/cpp/bindings/value_serialization.h"

namespace mojo {
namespace {

// Bytes of the encoding's examples, written by test/golden_bytes.py.
const std::map<std::string, std::string>& Golden() {
  // Built on the first call and never deleted, so references into it stay good until the process
  // ends and no destructor runs at exit.
  static const auto* const table = new std::map<std::string, std::string>{
#include "test/golden_bytes.inc"
  };
  return *table;
}

class SerializationTest : public test::BindingsTest {
 protected:
  // The payload written so far, as upper-case hexadecimal.
  static std::string PayloadHex(const Message& message) {
    // The header of these messages takes 56 bytes, its last field being the creation time in bytes
    // 48 to 55, so the payload starts at byte 56.
    return base::HexEncode(
        {message.data() + 56, message.data_num_bytes() - 56});
  }
  // The result is an offset, which the serializers take as the place to write. A Value needs 16
  // bytes here, with its tag at byte 4 and its data at byte 8; a pointer field needs 8.
  static size_t Allocate(Message& message, size_t size) {
    return AllocateInMessageBuffer(*message.payload_buffer(), size);
  }
  // A file of the temporary directory, deleted when closed. Deleted by
  // name, not opened for deletion: the delete right would make it
  // writable in the read-only check's eyes.
  static base::File TempFile(DWORD access, bool async) {
    // With 0 as its third argument GetTempFileNameW also creates the file, which is why the open
    // below can ask for OPEN_EXISTING.
    wchar_t dir[MAX_PATH], name[MAX_PATH];
    ::GetTempPathW(MAX_PATH, dir);
    ::GetTempFileNameW(dir, L"ser", 0, name);
    // FILE_SHARE_DELETE lets the DeleteFileW below succeed while this handle is open; the file
    // itself goes away when the last handle to it closes.
    HANDLE handle = ::CreateFileW(
        name, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, async ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    ::DeleteFileW(name);
    // The flag has to match how the handle was opened, since FilesReadBackWithTheirAsyncFlag
    // expects it to survive the trip through a message.
    return base::File(base::win::ScopedHandle(handle), async);
  }
};

TEST_F(SerializationTest, GoldenBytes) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because none of the lambdas captures anything; whatever a
    // case needs it builds inside its own body.
    void (*write)(Message& message);
  } cases[] = {
      {"StringAbc", [](Message& m) { SerializeString(m, "abc"); }},
      {"EmptyString", [](Message& m) { SerializeString(m, ""); }},
      {"ValueInt7",
       [](Message& m) { SerializeValue(base::Value(7), m, Allocate(m, 16)); }},
      {"ValueTrue",
       [](Message& m) {
         SerializeValue(base::Value(true), m, Allocate(m, 16));
       }},
      {"ValueFalse",
       [](Message& m) {
         SerializeValue(base::Value(false), m, Allocate(m, 16));
       }},
      {"ValueDouble",
       [](Message& m) {
         SerializeValue(base::Value(1.5), m, Allocate(m, 16));
       }},
      {"DictionaryAto1",
       [](Message& m) {
         base::Value::Dict dict;
         dict.Set("a", 1);
         SerializeValue(base::Value(std::move(dict)), m, Allocate(m, 16));
       }},
      {"EmptyList",
       [](Message& m) {
         SerializeValue(base::Value(base::Value::List()), m, Allocate(m, 16));
       }},
      {"NullFile",
       [](Message& m) { SerializeFile(base::File(), m, Allocate(m, 8)); }},
      {"AsyncFile",
       [](Message& m) {
         SerializeFile(TempFile(GENERIC_READ, true), m, Allocate(m, 8));
       }},
      {"SyncFile",
       [](Message& m) {
         SerializeReadOnlyFile(TempFile(GENERIC_READ, false), m,
                               Allocate(m, 8));
       }},
      {"FilePath",
       [](Message& m) { SerializeFilePath(base::FilePath(L"C:\\a"), m); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh message for each case makes the payload start at the same place, so offsets and
    // handle indexes do not depend on the cases before.
    Message message(1, 0, 0);
    c.write(message);
    // A name missing from the table ends the test here with its trace, before at() could throw.
    ASSERT_EQ(Golden().count(c.name), 1u);
    EXPECT_EQ(PayloadHex(message), Golden().at(c.name));
  }
  // The header, with the nonce (bytes 20 to 23) and the creation time
  // (bytes 48 to 55, taken for about one message in a thousand) masked.
  Message message(5, 1, 0);
  // These bytes differ from run to run, so they are zeroed in the message to match a table entry
  // that can be fixed.
  memset(message.mutable_data() + 20, 0, 4);
  memset(message.mutable_data() + 48, 0, 8);
  EXPECT_EQ(base::HexEncode({message.data(), message.data_num_bytes()}),
            Golden().at("HeaderName5Flags1"));
}

TEST_F(SerializationTest, AWritableFileIsNoReadOnlyFile) {
  base::File writable = TempFile(GENERIC_READ | GENERIC_WRITE, false);
  ASSERT_TRUE(writable.IsValid());
  // The statement runs in a child process, so the move out of writable happens there and the
  // parent can still serialize the same file below.
  EXPECT_DEATH(
      {
        Message message(1, 0, 0);
        SerializeReadOnlyFile(std::move(writable), message,
                              Allocate(message, 8));
      },
      "Check failed: access & kFileWriteRightsMask");
  // The same file is a plain file record.
  Message message(1, 0, 0);
  SerializeFile(std::move(writable), message, Allocate(message, 8));
  EXPECT_EQ(message.handles()->size(), 1u);
}

TEST_F(SerializationTest, StringArraysAndAbsentElements) {
  Message message(1, 0, 0);
  const size_t array = SerializeStringArray(message, {"one", "", "three"});
  // Sixteen digits are the first 8 bytes, two little-endian numbers: 0x20 = 8 for the header + 3 *
  // 8 for the pointers, then the count 3.
  EXPECT_EQ(PayloadHex(message).substr(0, 16), "2000000003000000");
  std::vector<std::string> strings;
  ReadStringArray(message.data() + array, &strings);
  EXPECT_EQ(strings, (std::vector<std::string>{"one", "", "three"}));
  // A null second element reads as an empty string.
  message.payload_buffer()->Write<uint64_t>(array + 16, 0);
  ReadStringArray(message.data() + array, &strings);
  EXPECT_EQ(strings, (std::vector<std::string>{"one", "", "three"}));
  // Element i has its pointer at array + 8 + 8 * i, so this clears the first. The vector still
  // holds "one" from the previous read, which shows that a null element replaces old content.
  message.payload_buffer()->Write<uint64_t>(array + 8, 0);
  ReadStringArray(message.data() + array, &strings);
  EXPECT_EQ(strings[0], "");

  // Nothing is written to the field before the first read, so this relies on newly allocated bytes
  // being zero, which is a null pointer.
  const size_t field = Allocate(message, 8);
  EXPECT_EQ(ReadOptionalString(message.data() + field), std::nullopt);
  const size_t text = SerializeString(message, "abc");
  WritePointer(message, field, text);
  EXPECT_EQ(ReadOptionalString(message.data() + field), "abc");
}

TEST_F(SerializationTest, HandlesAndPendingEndsMoveIntoTheMessage) {
  auto [a, b] = CreatePipe();
  auto [c, d] = CreatePipe();
  Message message(1, 0, 0);
  // Three fields of 8 bytes, at 0, 8 and 16.
  const size_t fields = Allocate(message, 24);
  SerializeHandle(0, message, fields);
  SerializePendingRemote(PendingRemoteEndpoint(a, 3), message, fields + 8);
  SerializePendingReceiver(PendingReceiverEndpoint(c), message, fields + 16);
  // Handle 0 attaches nothing and gets the invalid index, so the remote's pipe takes index 0,
  // followed by its version 3, and the receiver's pipe takes index 1.
  EXPECT_EQ(PayloadHex(message),
            "FFFFFFFF00000000"
            "0000000003000000"
            "0100000000000000");
  ASSERT_EQ(message.handles()->size(), 2u);

  auto group = ConnectionGroup::Create(base::RepeatingClosure(), nullptr);
  // This must come before the receiver is read, as it takes its membership from the group the
  // message points to.
  message.set_receiver_connection_group(&group);
  PendingRemoteEndpoint remote =
      DeserializePendingRemote(message.data() + fields + 8, message);
  EXPECT_EQ(remote.pipe(), a);
  EXPECT_EQ(remote.version(), 3u);
  PendingReceiverEndpoint receiver;
  DeserializePendingReceiver(1, message, &receiver);
  EXPECT_EQ(receiver.pipe(), c);
  EXPECT_EQ(receiver.connection_group().group(), group.group());
  EXPECT_FALSE(group.HasZeroRefs());  // the receiver is a member
  EXPECT_EQ(TakeHandleAt(kInvalidHandleIndex, message), 0u);
  // Taking a handle empties its entry without shifting the others, which is why index 1 still
  // found c after index 0 had been taken.
  EXPECT_EQ(TakeHandleAt(0, message), 0u);  // taken already
  // The list keeps its two entries, so 2 is the first index outside it.
  EXPECT_DEATH(TakeHandleAt(2, message), "Check failed: index < handles");
  // Assigning an empty endpoint drops the old one's group reference, the last besides the test's
  // own.
  receiver = PendingReceiverEndpoint();
  EXPECT_TRUE(group.HasZeroRefs());
  // The other ends, b and d, were never put in the message, so the test closes them itself.
  MojoClose(b);
  MojoClose(d);
}

TEST_F(SerializationTest, ValuesReadBack) {
  base::Value::Dict dict;
  dict.Set("b", base::Value(base::Value::BlobStorage{1, 2, 3}));
  dict.Set("d", 2.25);
  dict.Set("n", base::Value());
  base::Value::List inner;
  inner.Append("x");
  inner.Append(false);
  dict.Set("l", std::move(inner));
  base::Value::Dict nested;
  nested.Set("k", -5);
  dict.Set("z", std::move(nested));
  const base::Value original(std::move(dict));

  Message message(1, 0, 0);
  const size_t field = Allocate(message, 8);
  // The union is placed elsewhere in the message and the field gets a pointer to it, hence the
  // DecodePointer before ReadValue.
  SerializeValueOutOfLine(original, message, field);
  base::Value read;
  ASSERT_TRUE(ReadValue(DecodePointer(message.data() + field), &read));
  EXPECT_EQ(read, original);
}

TEST_F(SerializationTest, NonFiniteDoublesAndUnknownTagsDoNotReadBack) {
  Message message(1, 0, 0);
  const size_t offset = Allocate(message, 16);
  SerializeValue(base::Value(1.0), message, offset);
  message.payload_buffer()->Write<uint64_t>(offset + 8,
                                            0x7FF0000000000000);  // inf
  base::Value read;
  EXPECT_FALSE(ReadValue(message.data() + offset, &read));
  // The known tags run from 0 to 7, so 8 is the first unknown one.
  message.payload_buffer()->Write<uint32_t>(offset + 4, 8);
  EXPECT_FALSE(ReadValue(message.data() + offset, &read));
}

TEST_F(SerializationTest, FilesReadBackWithTheirAsyncFlag) {
  Message message(1, 0, 0);
  const size_t fields = Allocate(message, 16);
  SerializeFile(TempFile(GENERIC_READ, true), message, fields);
  SerializeFile(base::File(), message, fields + 8);
  base::File file;
  ASSERT_TRUE(ReadFileFromMessage(DecodePointer(message.data() + fields),
                                  message, &file));
  EXPECT_TRUE(file.IsValid());
  EXPECT_TRUE(file.async());
  // The variable still holds the first file. An invalid file travels as a null pointer, and
  // reading that succeeds and leaves the variable invalid.
  ASSERT_TRUE(ReadFileFromMessage(DecodePointer(message.data() + fields + 8),
                                  message, &file));
  EXPECT_FALSE(file.IsValid());

  const size_t path = SerializeFilePath(base::FilePath(L"C:\\dir\\f"), message);
  base::FilePath read_path;
  ReadFilePath(message.data() + path, &read_path);
  EXPECT_EQ(read_path.value(), L"C:\\dir\\f");
  // The two ends of the range that ValidateFileErrorValue accepts.
  EXPECT_EQ(ToFileError(-16), base::File::FILE_ERROR_IO);
  EXPECT_EQ(ToFileError(0), base::File::FILE_OK);
}

}  // namespace
}  // namespace mojo
