#include "ferrow/components/ferrow_crypt/envelope_key.h"

#include <utility>

#include "base/check.h"
#include "base/strings/string_number_conversions.h"
#include "crypto/sha2.h"

namespace ferrow::crypt {

EnvelopeKey::EnvelopeKey(std::span<const uint8_t> key_bytes)
    : key_bytes_(key_bytes.begin(), key_bytes.end()) {}

EnvelopeKey::EnvelopeKey(EnvelopeKey&& other) noexcept
    : key_bytes_(std::exchange(other.key_bytes_, {})) {}

EnvelopeKey& EnvelopeKey::operator=(EnvelopeKey&& other) noexcept {
  key_bytes_ = std::exchange(other.key_bytes_, {});
  return *this;
}

EnvelopeKey::~EnvelopeKey() = default;

std::span<const uint8_t> EnvelopeKey::KeyBytes() const {
  return key_bytes_;
}

std::string EnvelopeKey::Prefix() const {
  return std::string(std::begin(kEnvelopeMagic), std::end(kEnvelopeMagic));
}

std::string EnvelopeKey::KeyIdentifier() const {
  const auto digest = crypto::Sha256Hash(key_bytes_);
  return std::string(digest.begin(), digest.end());
}

const EnvelopeKey& BuiltInEnvelopeKey() {
  static const EnvelopeKey* const key = [] {
    std::vector<uint8_t> bytes;
    // The build checks the setting's form; a bad one is a broken build.
    CHECK(base::HexStringToBytes(FERROW_ENVELOPE_KEY_HEX, &bytes));
    return new EnvelopeKey(bytes);
  }();
  return *key;
}

}  // namespace ferrow::crypt
