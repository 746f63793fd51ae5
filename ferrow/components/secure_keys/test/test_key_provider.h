// A key provider for tests: it wraps a key by XOR with its own byte into
// secure_keys.LocalEncryptedKey (type = its id), and can be told to fail.
#ifndef FERROW_COMPONENTS_SECURE_KEYS_TEST_TEST_KEY_PROVIDER_H_
#define FERROW_COMPONENTS_SECURE_KEYS_TEST_TEST_KEY_PROVIDER_H_

#include <atomic>

#include "ferrow/components/secure_keys/key_provider.h"

namespace ferrow::test {

class TestKeyProvider : public KeyProvider {
 public:
  TestKeyProvider(int32_t id, uint8_t mask) : id_(id), mask_(mask) {}

  void set_fail_encrypt(bool fail) { fail_encrypt_ = fail; }
  void set_fail_decrypt(bool fail) { fail_decrypt_ = fail; }
  int decrypt_calls() const { return decrypt_calls_; }

  int32_t GetId() const override { return id_; }
  std::optional<secure_keys::ProviderEncryptedKey> Encrypt(
      std::span<const uint8_t> key) override;
  std::optional<std::vector<uint8_t>> Decrypt(
      const secure_keys::ProviderEncryptedKey& key) override;

 private:
  ~TestKeyProvider() override = default;

  const int32_t id_;
  const uint8_t mask_;
  std::atomic<bool> fail_encrypt_ = false;
  std::atomic<bool> fail_decrypt_ = false;
  std::atomic<int> decrypt_calls_ = 0;
};

}  // namespace ferrow::test

#endif  // FERROW_COMPONENTS_SECURE_KEYS_TEST_TEST_KEY_PROVIDER_H_
