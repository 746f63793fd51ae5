/*
 * Wraps a key by XORing its bytes with one mask and unwraps it by the same step, since XOR undoes
 * itself; the local type carries the provider's id, so that a wrapping with another id is refused.
 */
#include "ferrow/components/secure_keys/test/test_key_provider.h"

namespace ferrow::test {

std::optional<secure_keys::ProviderEncryptedKey> TestKeyProvider::Encrypt(
    std::span<const uint8_t> key) {
  if (fail_encrypt_) {
    return std::nullopt;
  }
  secure_keys::ProviderEncryptedKey wrapped;
  secure_keys::LocalEncryptedKey* local = wrapped.mutable_local();
  local->set_local_type(id_);
  std::string data(key.begin(), key.end());
  for (char& c : data) {
    c = static_cast<char>(c ^ mask_);
  }
  local->set_local_data(data);
  return wrapped;
}

std::optional<std::vector<uint8_t>> TestKeyProvider::Decrypt(
    const secure_keys::ProviderEncryptedKey& key) {
  // Counted before the checks, so refused calls count too.
  ++decrypt_calls_;
  if (fail_decrypt_ || !key.has_local() || key.local().local_type() != id_) {
    return std::nullopt;
  }
  std::vector<uint8_t> bytes(key.local().local_data().begin(),
                             key.local().local_data().end());
  for (uint8_t& b : bytes) {
    b ^= mask_;
  }
  return bytes;
}

}  // namespace ferrow::test
