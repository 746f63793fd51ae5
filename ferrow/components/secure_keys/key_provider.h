// One way of protecting a per-file key: a provider wraps the key bytes into
// a secure_keys.ProviderEncryptedKey and unwraps its own wrappings. The
// embedding program supplies the providers; this tree has none of its own.
#ifndef FERROW_COMPONENTS_SECURE_KEYS_KEY_PROVIDER_H_
#define FERROW_COMPONENTS_SECURE_KEYS_KEY_PROVIDER_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/memory/ref_counted.h"
#include "ferrow/components/secure_keys/secure_keys.pb.h"

namespace ferrow {

class KeyProvider : public base::ThreadSafeRefCounted<KeyProvider> {
 public:
  KeyProvider() = default;
  KeyProvider(const KeyProvider&) = delete;
  KeyProvider& operator=(const KeyProvider&) = delete;

  // The id recorded beside each wrapping this provider makes.
  virtual int32_t GetId() const = 0;
  // None when the key cannot be wrapped.
  virtual std::optional<secure_keys::ProviderEncryptedKey> Encrypt(
      std::span<const uint8_t> key) = 0;
  // None when the wrapping does not open.
  virtual std::optional<std::vector<uint8_t>> Decrypt(
      const secure_keys::ProviderEncryptedKey& key) = 0;

 protected:
  friend class base::ThreadSafeRefCounted<KeyProvider>;
  virtual ~KeyProvider() = default;
};

}  // namespace ferrow

#endif  // FERROW_COMPONENTS_SECURE_KEYS_KEY_PROVIDER_H_
