// Wraps the per-file key of an encrypted file with every key provider and
// unwraps it with whichever provider can, and carries the user ids that
// encrypted files are bound to. Shared across sequences and never changed
// after it is made, so it takes no lock.
#ifndef FERROW_COMPONENTS_SECURE_KEYS_KEY_ENCRYPTION_MANAGER_H_
#define FERROW_COMPONENTS_SECURE_KEYS_KEY_ENCRYPTION_MANAGER_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "ferrow/components/secure_keys/key_provider.h"
#include "ferrow/components/secure_keys/secure_keys.pb.h"

namespace ferrow {

class KeyEncryptionManager
    : public base::ThreadSafeRefCounted<KeyEncryptionManager> {
 public:
  // New files record `user_id`; files recording either id are accepted.
  KeyEncryptionManager(std::string user_id,
                       std::string second_user_id,
                       std::vector<base::SharedRef<KeyProvider>> providers);
  KeyEncryptionManager(const KeyEncryptionManager&) = delete;
  KeyEncryptionManager& operator=(const KeyEncryptionManager&) = delete;

  // One entry per provider, in list order; none when there is no provider
  // or any provider fails.
  std::optional<secure_keys::EncryptedKeys> Encrypt(
      std::span<const uint8_t> key) const;
  // The first entry that a provider of its id opens; none when none does.
  std::optional<std::vector<uint8_t>> Decrypt(
      const secure_keys::EncryptedKeys& keys) const;

  const std::string& user_id() const { return user_id_; }
  const std::string& second_user_id() const { return second_user_id_; }

 protected:
  friend class base::ThreadSafeRefCounted<KeyEncryptionManager>;
  virtual ~KeyEncryptionManager();

 private:
  const std::string second_user_id_;
  const std::string user_id_;
  const std::vector<base::SharedRef<KeyProvider>> providers_;
};

}  // namespace ferrow

#endif  // FERROW_COMPONENTS_SECURE_KEYS_KEY_ENCRYPTION_MANAGER_H_
