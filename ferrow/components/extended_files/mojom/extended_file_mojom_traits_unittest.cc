/*
 * Checks both layers of the transfer: the context as bytes, and the whole file inside a mojo
 * message. The first tests serialize and parse contexts directly, including thousands of damaged
 * ones, and build an ExtendedFile from those that parse. The message tests write a file with
 * ExtendedFileToMojom, or lay out the same records by hand around chosen bytes, and read it back
 * with ExtendedFileFromMojom. Throughout, a context that cannot be parsed is kept apart from one
 * that parses but yields no implementation.
 */
#include "ferrow/components/extended_files/mojom/extended_file_mojom_traits.h"

#include <random>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "gtest/gtest.h"
#include "mojo/public/cpp/bindings/file_serialization.h"
#include "mojo/public/cpp/bindings/message_buffer.h"
#include "mojo/public/cpp/bindings/serialization.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"

namespace ferrow {
namespace {

TEST(EncryptionParamsTest, ContextsSerializeExactlyAndParseBack) {
  extended_file::ExtendedFileContext plain;
  plain.set_type(1);
  EXPECT_EQ(SerializeEncryptionParams(plain),
            (std::vector<uint8_t>{0x08, 0x01}));
  EXPECT_TRUE(
      SerializeEncryptionParams(extended_file::ExtendedFileContext()).empty());

  extended_file::ExtendedFileContext parsed;
  // A leftover value shows that parsing no bytes resets the context and does not merge into it.
  parsed.set_type(5);
  EXPECT_TRUE(ParseEncryptionParams({}, &parsed));
  EXPECT_EQ(parsed.type(), 0);
  EXPECT_FALSE(parsed.has_encrypted());

  extended_file::ExtendedFileContext encrypted;
  encrypted.set_type(2);
  encrypted.mutable_encrypted()->set_key(std::string(32, 'k'));
  // Mode 0 is set explicitly so that its presence, not just its value, has to survive the round
  // trip.
  encrypted.mutable_encrypted()->mutable_metadata()->set_encryption_mode(0);
  encrypted.mutable_encrypted()->mutable_gcm()->set_position(11);
  const std::vector<uint8_t> bytes = SerializeEncryptionParams(encrypted);
  EXPECT_EQ(bytes.size(), encrypted.ByteSizeLong());
  ASSERT_TRUE(ParseEncryptionParams(bytes, &parsed));
  EXPECT_EQ(parsed.SerializeAsString(), encrypted.SerializeAsString());
  // An explicit field written as 0 is kept as present.
  EXPECT_TRUE(parsed.encrypted().metadata().has_encryption_mode());

  // A text field that is not UTF-8 does not parse.
  // encrypted(2) { metadata(1) { origin_info(5) { download_url(1) "\xFF" } } }
  const std::vector<uint8_t> invalid = {0x12, 0x07, 0x0A, 0x05, 0x2A,
                                        0x03, 0x0A, 0x01, 0xFF};
  // The nested lengths 7, 5, 3 and 1 match the bytes that follow them, so the refusal is due to
  // the 0xFF text alone.
  EXPECT_FALSE(ParseEncryptionParams(invalid, &parsed));
}

// Damaged serialized contexts, each with a verdict: parsed or refused, and
// a parsed one gives a file or none, never a crash.
TEST(EncryptionParamsTest, DamagedContextsEachGetAVerdict) {
  base::TempDirScope dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  const base::FilePath path = dir.GetPath().Append(L"target");
  // Room for the 16384-byte metadata block and 4112 bytes behind it, 16 more than the file size of
  // 4096 set below. The content is zeros, so whatever makes the file valid comes from the context.
  ASSERT_TRUE(base::WriteFile(path, std::vector<uint8_t>(16384 + 4112, 0)));

  extended_file::ExtendedFileContext context;
  context.set_type(2);
  encrypted_file::EncryptedFileContext* encrypted = context.mutable_encrypted();
  encrypted->set_key(std::string(32, 'k'));
  encrypted->mutable_metadata()->set_nonce(std::string(12, 'n'));
  encrypted->mutable_metadata()->set_file_size(4096);
  encrypted->mutable_metadata()->set_encryption_mode(0);
  encrypted->mutable_metadata()->set_user_id("user");
  encrypted->mutable_metadata()->mutable_origin_info()->add_url_chain(
      "https://example.test/a");
  encrypted->mutable_metadata()
      ->mutable_encrypted_keys()
      ->add_keys()
      ->set_provider_id(3);
  encrypted->mutable_gcm()->set_position(100);
  encrypted->mutable_gcm()->set_size(4096);
  const std::vector<uint8_t> original = SerializeEncryptionParams(context);
  ASSERT_FALSE(original.empty());
  {
    extended_file::ExtendedFileContext parsed;
    // The undamaged context must parse and give a valid file first; otherwise the refusals below
    // would say nothing about the damage.
    ASSERT_TRUE(ParseEncryptionParams(original, &parsed));
    ExtendedFile file(
        base::File(path, base::File::kOpenExisting | base::File::kRead |
                             base::File::kWrite),
        parsed);
    ASSERT_TRUE(file.IsValid());
  }

  // A fixed seed repeats the same damage on each run, so a failing round can be reproduced.
  std::mt19937 random(42);
  int parsed_count = 0;
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> damaged = original;
    // One to three edits per round, each applied to the result of the one before.
    for (int edits = 1 + random() % 3; edits > 0; --edits) {
      switch (random() % 3) {
        case 0:
          // The mask lies between 1 and 255, never 0, so the chosen byte really changes.
          damaged[random() % damaged.size()] ^= 1 + random() % 255;
          break;
        case 1:
          // The + 1 lets the new length be anything from 0 up to the present size: 50 bytes may be
          // cut to 0 or stay at 50.
          damaged.resize(random() % (damaged.size() + 1));
          break;
        case 2:
          // Here the + 1 allows an insertion behind the last byte as well.
          damaged.insert(damaged.begin() + random() % (damaged.size() + 1),
                         static_cast<uint8_t>(random()));
          break;
      }
      // The next edit may take a remainder by the size, which must not be 0. The byte put back is
      // a lone field tag without its value.
      if (damaged.empty()) {
        damaged.push_back(0x08);
      }
    }
    extended_file::ExtendedFileContext parsed;
    if (!ParseEncryptionParams(damaged, &parsed)) {
      ++refused;
      continue;
    }
    ++parsed_count;
    // The constructor consumes the platform file, so each round opens its own. Reading is enough,
    // as nothing is written.
    ExtendedFile file(
        base::File(path, base::File::kOpenExisting | base::File::kRead),
        parsed);
    if (file.IsValid()) {
      uint8_t byte = 0;
      // Reading may fail (the blocks are zeros, not sealed), but answers.
      (void)file.Read(0, std::span(&byte, 1));
    } else {
      ASSERT_EQ(file.error_details(), base::File::FILE_ERROR_FAILED);
    }
  }
  // Both outcomes have to occur, or one of the two paths above went untested.
  EXPECT_GT(parsed_count, 0);
  EXPECT_GT(refused, 0);
}

// A reply payload {header 24, error, ExtendedFile?} whose context bytes are
// `bytes`, laid out as ExtendedFileToMojom lays it out.
mojo::Message MessageWithContext(base::File file,
                                 std::span<const uint8_t> bytes) {
  mojo::Message message(1, mojo::kMessageIsResponse, 96);
  mojo::MessageBuffer& buffer = *message.payload_buffer();
  const size_t out = mojo::AllocateInMessageBuffer(buffer, 24);
  mojo::InitStructHeader24(message, out);
  const size_t record = mojo::AllocateInMessageBuffer(buffer, 16);
  mojo::InitStructHeader16(message, record);
  const size_t body = mojo::AllocateInMessageBuffer(buffer, 24);
  mojo::InitStructHeader24(message, body);
  mojo::SerializeFile(std::move(file), message, body + 8);
  const size_t params = mojo::AllocateInMessageBuffer(buffer, 16);
  mojo::InitStructHeader16(message, params);
  buffer.WritePointer(params + 8, mojo::SerializeByteArray(message, bytes));
  buffer.WritePointer(body + 16, params);
  buffer.WritePointer(record + 8, body);
  // The outer record has 24 bytes: the header, the error at +8 and the nullable file pointer at
  // +16, where the tests read it.
  buffer.WritePointer(out + 16, record);
  return message;
}

class ExtendedFileMessageTest : public mojo::test::BindingsTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.CreateUniqueTempDir());
    path_ = dir_.GetPath().Append(L"file");
    ASSERT_TRUE(base::WriteFile(path_, std::vector<uint8_t>{'a', 'b', 'c'}));
  }
  // A separate platform file for each call, since sending one consumes it.
  base::File Open() {
    return base::File(path_, base::File::kOpenExisting | base::File::kRead |
                                 base::File::kWrite);
  }

  base::TempDirScope dir_;
  base::FilePath path_;
};

TEST_F(ExtendedFileMessageTest, APlainFileCrossesAMessageAndArrivesPlain) {
  ExtendedFile sent;
  // No closure is passed; this succeeds because a plain file finishes initialising during the
  // call.
  sent.Open(path_, Open(), kPlain, nullptr, nullptr, base::OnceClosure());
  ASSERT_TRUE(sent.IsValid());
  mojo::Message message(1, mojo::kMessageIsResponse, 96);
  const size_t out =
      mojo::AllocateInMessageBuffer(*message.payload_buffer(), 24);
  mojo::InitStructHeader24(message, out);
  // The writer takes an offset in the message buffer, hence out + 16, while the reader below
  // counts from the start of the payload and takes plain 16.
  ExtendedFileToMojom(std::move(sent), message, out + 16);
  EXPECT_FALSE(sent.IsValid());  // NOLINT: consumed.
  ExtendedFile received;
  ASSERT_TRUE(ExtendedFileFromMojom(message, 16, &received));
  ASSERT_TRUE(received.IsValid());
  EXPECT_EQ(received.GetKind(), ExtendedFileKind::kPlain);
  EXPECT_EQ(received.GetLength(), 3);

  // An invalid file travels as null and arrives empty.
  mojo::Message empty(1, mojo::kMessageIsResponse, 96);
  const size_t none =
      mojo::AllocateInMessageBuffer(*empty.payload_buffer(), 24);
  mojo::InitStructHeader24(empty, none);
  ExtendedFileToMojom(ExtendedFile(), empty, none + 16);
  ExtendedFile nothing;
  // The read succeeds although no file arrives: null is a value, not an error.
  ASSERT_TRUE(ExtendedFileFromMojom(empty, 16, &nothing));
  EXPECT_FALSE(nothing.IsValid());
  EXPECT_EQ(nothing.error_details(), base::File::FILE_ERROR_FAILED);
}

TEST_F(ExtendedFileMessageTest, AContextThatDoesNotParseFailsTheRead) {
  // Field 2 announces 5 bytes, but one follows, so the parser runs out of input.
  const std::vector<uint8_t> truncated = {0x12, 0x05, 0x0A};
  mojo::Message bad = MessageWithContext(Open(), truncated);
  ExtendedFile file;
  EXPECT_FALSE(ExtendedFileFromMojom(bad, 16, &file));
  // An empty context parses: a file with no implementation.
  mojo::Message empty = MessageWithContext(Open(), {});
  // The platform file arrives too, but type 0 names no implementation for it.
  ASSERT_TRUE(ExtendedFileFromMojom(empty, 16, &file));
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(file.error_details(), base::File::FILE_ERROR_FAILED);
}

}  // namespace
}  // namespace ferrow
