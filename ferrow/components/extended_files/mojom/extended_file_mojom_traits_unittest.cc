#include "ferrow/components/extended_files/mojom/extended_file_mojom_traits.h"

#include <random>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "gtest/gtest.h"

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
  parsed.set_type(5);
  EXPECT_TRUE(ParseEncryptionParams({}, &parsed));
  EXPECT_EQ(parsed.type(), 0);
  EXPECT_FALSE(parsed.has_encrypted());

  extended_file::ExtendedFileContext encrypted;
  encrypted.set_type(2);
  encrypted.mutable_encrypted()->set_key(std::string(32, 'k'));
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
  EXPECT_FALSE(ParseEncryptionParams(invalid, &parsed));
}

// Damaged serialized contexts, each with a verdict: parsed or refused, and
// a parsed one gives a file or none, never a crash.
TEST(EncryptionParamsTest, DamagedContextsEachGetAVerdict) {
  base::TempDirScope dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  const base::FilePath path = dir.GetPath().Append(L"target");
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
    ASSERT_TRUE(ParseEncryptionParams(original, &parsed));
    ExtendedFile file(
        base::File(path, base::File::kOpenExisting | base::File::kRead |
                             base::File::kWrite),
        parsed);
    ASSERT_TRUE(file.IsValid());
  }

  std::mt19937 random(42);
  int parsed_count = 0;
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> damaged = original;
    for (int edits = 1 + random() % 3; edits > 0; --edits) {
      switch (random() % 3) {
        case 0:
          damaged[random() % damaged.size()] ^= 1 + random() % 255;
          break;
        case 1:
          damaged.resize(random() % (damaged.size() + 1));
          break;
        case 2:
          damaged.insert(damaged.begin() + random() % (damaged.size() + 1),
                         static_cast<uint8_t>(random()));
          break;
      }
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
  EXPECT_GT(parsed_count, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace ferrow
