/*
 * Drives KeyEncryptionManager with TestKeyProvider objects whose ids and XOR bytes differ, so an
 * entry shows which provider made it. Entries are opened by the manager that made them or by
 * another with a different provider list, and captured log lines show why an operation failed or
 * an entry was skipped. The last test pins how the protobuf message serialises zero and empty
 * fields.
 */
#include "ferrow/components/secure_keys/key_encryption_manager.h"

#include <vector>

#include "base/test/scoped_log_capture.h"
#include "ferrow/components/secure_keys/test/test_key_provider.h"
#include "gtest/gtest.h"

namespace ferrow {
namespace {

using test::TestKeyProvider;

const std::vector<uint8_t> kKey = {1, 2, 3, 4, 5, 6, 7, 8};

// Matches the end of a line only, so whatever stands before the message in a captured line does
// not matter.
bool Logged(const base::test::ScopedLogCapture& log, std::string_view text) {
  for (const auto& [severity, line] : log.lines) {
    if (line.ends_with(text)) {
      return true;
    }
  }
  return false;
}

TEST(KeyEncryptionManagerTest, WrapsWithEveryProviderInOrder) {
  auto first = base::MakeSharedRef<TestKeyProvider>(7, 0x11);
  auto second = base::MakeSharedRef<TestKeyProvider>(3, 0x22);
  auto manager = base::MakeSharedRef<KeyEncryptionManager>(
      "user", "second",
      std::vector<base::SharedRef<KeyProvider>>{first, second});
  EXPECT_EQ(manager->user_id(), "user");
  EXPECT_EQ(manager->second_user_id(), "second");
  const std::optional<secure_keys::EncryptedKeys> keys = manager->Encrypt(kKey);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->keys_size(), 2);
  EXPECT_EQ(keys->keys(0).provider_id(), 7);
  EXPECT_EQ(keys->keys(1).provider_id(), 3);
  // The first key byte, 1, becomes 0x10 under the first mask and 0x23 under the second, so swapped
  // entries would show.
  EXPECT_EQ(keys->keys(0).key().local().local_data()[0], 1 ^ 0x11);
  EXPECT_EQ(keys->keys(1).key().local().local_data()[0], 1 ^ 0x22);
  EXPECT_EQ(manager->Decrypt(*keys), kKey);
}

TEST(KeyEncryptionManagerTest, OneFailingProviderFailsTheWhole) {
  auto first = base::MakeSharedRef<TestKeyProvider>(1, 0x11);
  auto second = base::MakeSharedRef<TestKeyProvider>(2, 0x22);
  auto third = base::MakeSharedRef<TestKeyProvider>(3, 0x33);
  // The failure sits in the middle: the first provider has already made its entry by then, and
  // that entry must not be returned.
  second->set_fail_encrypt(true);
  auto manager = base::MakeSharedRef<KeyEncryptionManager>(
      "u", "", std::vector<base::SharedRef<KeyProvider>>{first, second, third});
  base::test::ScopedLogCapture log;
  EXPECT_FALSE(manager->Encrypt(kKey));
  EXPECT_TRUE(Logged(log, "Provider 2 failed to encrypt"));

  auto empty = base::MakeSharedRef<KeyEncryptionManager>(
      "u", "", std::vector<base::SharedRef<KeyProvider>>{});
  EXPECT_FALSE(empty->Encrypt(kKey));
  EXPECT_TRUE(Logged(log, "Failed to encrypt, no available providers"));
}

TEST(KeyEncryptionManagerTest, UnwrapsWithTheFirstProviderThatCan) {
  auto present = base::MakeSharedRef<TestKeyProvider>(5, 0x55);
  auto refusing = base::MakeSharedRef<TestKeyProvider>(6, 0x66);
  refusing->set_fail_decrypt(true);
  // Decrypt follows the order of the entries (ids 9, 6, 5), not of this list: 9 is not found, 6
  // refuses, 5 opens.
  auto manager = base::MakeSharedRef<KeyEncryptionManager>(
      "u", "", std::vector<base::SharedRef<KeyProvider>>{refusing, present});

  // Entries: an unknown provider, one that cannot open its entry, then
  // the one that can.
  auto maker = base::MakeSharedRef<KeyEncryptionManager>(
      "u", "",
      std::vector<base::SharedRef<KeyProvider>>{
          base::MakeSharedRef<TestKeyProvider>(9, 0x99),
          base::MakeSharedRef<TestKeyProvider>(6, 0x66), present});
  std::optional<secure_keys::EncryptedKeys> keys = maker->Encrypt(kKey);
  ASSERT_TRUE(keys);
  base::test::ScopedLogCapture log;
  EXPECT_EQ(manager->Decrypt(*keys), kKey);
  EXPECT_TRUE(Logged(log, "Missing provider 9 for decryption"));
  EXPECT_EQ(refusing->decrypt_calls(), 1);

  // An entry without a key reaches its provider as the empty message.
  secure_keys::EncryptedKeys bare;
  // The empty message has no local part, so TestKeyProvider returns nothing even though id 5
  // matches.
  bare.add_keys()->set_provider_id(5);
  EXPECT_FALSE(manager->Decrypt(bare));

  // No entries: none, and nothing logged.
  base::test::ScopedLogCapture quiet;
  EXPECT_FALSE(manager->Decrypt(secure_keys::EncryptedKeys()));
  EXPECT_TRUE(quiet.lines.empty());
}

TEST(SecureKeysMessagesTest, ImplicitFieldsAreWrittenOnlyWhenSet) {
  secure_keys::EncryptedKey key;
  key.set_provider_id(0);
  EXPECT_EQ(key.SerializeAsString(), "");
  key.mutable_key();
  // The message field is present once made, though empty.
  EXPECT_EQ(key.SerializeAsString(), std::string("\x12\x00", 2));
  key.set_provider_id(1);
  // Tag 0x08 is field 1 as a varint (1 * 8 + 0), and 0x12 is field 2 with a length (2 * 8 + 2),
  // here 0. The explicit count keeps the NUL byte, at which a plain literal would end.
  EXPECT_EQ(key.SerializeAsString(), std::string("\x08\x01\x12\x00", 4));
}

}  // namespace
}  // namespace ferrow
