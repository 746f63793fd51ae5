/*
 * Keeps one file key reachable through several providers: Encrypt makes an entry with each
 * provider or gives up altogether, while Decrypt needs just one entry to open. The two meet in the
 * provider id, which Encrypt stores beside each wrapping and Decrypt looks up in the list fixed at
 * construction.
 */
#include "ferrow/components/secure_keys/key_encryption_manager.h"

#include <utility>

#include "base/logging.h"

namespace ferrow {

KeyEncryptionManager::KeyEncryptionManager(
    std::string user_id,
    std::string second_user_id,
    std::vector<base::SharedRef<KeyProvider>> providers)
    : second_user_id_(std::move(second_user_id)),
      user_id_(std::move(user_id)),
      providers_(std::move(providers)) {}

KeyEncryptionManager::~KeyEncryptionManager() = default;

std::optional<secure_keys::EncryptedKeys> KeyEncryptionManager::Encrypt(
    std::span<const uint8_t> key) const {
  if (providers_.empty()) {
    FERROW_LOG(ERROR) << "Failed to encrypt, no available providers";
    return std::nullopt;
  }
  secure_keys::EncryptedKeys keys;
  for (const base::SharedRef<KeyProvider>& provider : providers_) {
    std::optional<secure_keys::ProviderEncryptedKey> wrapped =
        provider->Encrypt(key);
    if (!wrapped) {
      // A file every provider cannot open is not made at all.
      FERROW_LOG(ERROR) << "Provider " << provider->GetId()
                        << " failed to encrypt";
      // The entries already made are dropped with `keys`, so no partial set leaves here.
      return std::nullopt;
    }
    secure_keys::EncryptedKey* entry = keys.add_keys();
    entry->set_provider_id(provider->GetId());
    *entry->mutable_key() = std::move(*wrapped);
  }
  return keys;
}

std::optional<std::vector<uint8_t>> KeyEncryptionManager::Decrypt(
    const secure_keys::EncryptedKeys& keys) const {
  for (const secure_keys::EncryptedKey& entry : keys.keys()) {
    KeyProvider* provider = nullptr;
    // With duplicate ids, the earliest provider in the list is the only one tried for the entry.
    for (const base::SharedRef<KeyProvider>& candidate : providers_) {
      if (candidate->GetId() == entry.provider_id()) {
        provider = candidate.get();
        break;
      }
    }
    if (!provider) {
      FERROW_LOG(WARNING) << "Missing provider " << entry.provider_id()
                          << " for decryption";
      // An entry for an absent provider does not end the search; a later one may still open.
      continue;
    }
    // key() is the empty message when the entry has none.
    if (std::optional<std::vector<uint8_t>> key =
            provider->Decrypt(entry.key())) {
      return key;
    }
  }
  return std::nullopt;
}

}  // namespace ferrow
