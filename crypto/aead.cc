/*
 * Seals and opens data through BoringSSL's EVP_AEAD interface. The constructor fixes the
 * algorithm, Init builds the keyed context, and Seal and Open use that context, failing until Init
 * has succeeded. The span and string forms both go through Run, which makes the call into
 * BoringSSL; RunIntoString adds the sizing and clearing of the caller's string. The two forms of
 * Seal differ on a library refusal: the span form crashes, the string form returns false.
 */
#include "crypto/aead.h"

#include <openssl/aead.h>
#include <openssl/err.h>

#include "base/check.h"
#include "base/check_op.h"
#include "base/notreached.h"

namespace crypto {

namespace {

const EVP_AEAD* AeadFor(AeadAlgorithm algorithm) {
  switch (algorithm) {
    case AeadAlgorithm::kAes128CtrHmacSha256:
      return EVP_aead_aes_128_ctr_hmac_sha256();
    case AeadAlgorithm::kAes128Gcm:
      return EVP_aead_aes_128_gcm();
    case AeadAlgorithm::kAes256Gcm:
      return EVP_aead_aes_256_gcm();
    case AeadAlgorithm::kAes256GcmSiv:
      return EVP_aead_aes_256_gcm_siv();
    case AeadAlgorithm::kChaCha20Poly1305:
      return EVP_aead_chacha20_poly1305();
  }
  // The switch has no default, so a compiler can warn about an enumerator without a case. A number
  // cast to the enum, such as 5, falls through to here and is fatal.
  NOTREACHED() << "unknown AEAD " << static_cast<int32_t>(algorithm);
}

// The span borrows the text's storage, so it holds only while that storage is neither freed nor
// resized.
std::span<const uint8_t> AsBytes(std::string_view text) {
  return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::span<uint8_t> AsWritableBytes(std::string& text) {
  return std::span(reinterpret_cast<uint8_t*>(text.data()), text.size());
}

// EVP_AEAD_CTX_seal and EVP_AEAD_CTX_open share this form.
using AeadOperation = int (*)(const EVP_AEAD_CTX* context,
                              uint8_t* out,
                              size_t* out_length,
                              size_t max_out_length,
                              const uint8_t* nonce,
                              size_t nonce_length,
                              const uint8_t* in,
                              size_t in_length,
                              const uint8_t* additional_data,
                              size_t additional_data_length);

// The produced length, or none when BoringSSL refuses.
std::optional<size_t> Run(AeadOperation operation,
                          const EVP_AEAD_CTX* context,
                          std::span<const uint8_t> in,
                          std::span<const uint8_t> nonce,
                          std::span<const uint8_t> additional_data,
                          std::span<uint8_t> out) {
  size_t written = 0;
  const bool done = operation(context, out.data(), &written, out.size(),
                              nonce.data(), nonce.size(), in.data(), in.size(),
                              additional_data.data(), additional_data.size());
  // BoringSSL queues errors per thread. A refusal here is already reported through the result, and
  // an entry left behind could be taken by later code for an error of its own.
  ERR_clear_error();
  if (!done)
    return std::nullopt;
  return written;
}

// Runs `operation` into `out`, sized to `capacity` first; without a context
// or on failure `out` ends empty.
bool RunIntoString(AeadOperation operation,
                   const EVP_AEAD_CTX* context,
                   std::string_view in,
                   std::string_view nonce,
                   std::string_view additional_data,
                   size_t capacity,
                   std::string* out) {
  // The input views must not point into `*out`: this clear and the resize below would change or
  // free their bytes before the operation reads them.
  out->clear();
  if (!context)
    return false;
  // The full size is needed up front, because Run passes the span's size as the most the operation
  // may write.
  out->resize(capacity);
  const std::optional<size_t> written =
      Run(operation, context, AsBytes(in), AsBytes(nonce),
          AsBytes(additional_data), AsWritableBytes(*out));
  if (!written) {
    out->clear();
    return false;
  }
  // Trims the unused end. Opening 19 bytes that carry a 16-byte tag starts with a 19-byte buffer
  // and ends with 3 bytes.
  out->resize(*written);
  return true;
}

}  // namespace

// Defined here, where BoringSSL's headers are included; the class's header only forward-declares
// the context type.
void Aead::ContextDeleter::operator()(EVP_AEAD_CTX* context) const {
  EVP_AEAD_CTX_free(context);
}

Aead::Aead(AeadAlgorithm algorithm) : aead_(AeadFor(algorithm)) {}

Aead::~Aead() = default;

bool Aead::Init(std::span<const uint8_t> key) {
  // EVP_AEAD_CTX_new gives null for a key of the wrong length, and storing that null is what drops
  // an earlier key.
  context_.reset(EVP_AEAD_CTX_new(aead_, key.data(), key.size(),
                                  EVP_AEAD_DEFAULT_TAG_LENGTH));
  ERR_clear_error();
  return context_ != nullptr;
}

size_t Aead::KeyLength() const {
  return EVP_AEAD_key_length(aead_);
}

size_t Aead::NonceLength() const {
  return EVP_AEAD_nonce_length(aead_);
}

std::optional<std::vector<uint8_t>> Aead::Seal(
    std::span<const uint8_t> plaintext,
    std::span<const uint8_t> nonce,
    std::span<const uint8_t> additional_data) const {
  if (!context_)
    return std::nullopt;
  const size_t overhead = EVP_AEAD_max_overhead(aead_);
  // Keeps the sum below from wrapping round to a small buffer size. With an overhead of 16, the
  // longest plaintext let through is SIZE_MAX - 16 bytes.
  CHECK_LE(plaintext.size(), SIZE_MAX - overhead);
  std::vector<uint8_t> ciphertext(plaintext.size() + overhead);
  const std::optional<size_t> written =
      Run(EVP_AEAD_CTX_seal, context_.get(), plaintext, nonce, additional_data,
          ciphertext);
  // A nonce of the wrong length, say 13 bytes, ends here as a crash, not as none.
  CHECK(written) << "sealing failed";
  ciphertext.resize(*written);
  return ciphertext;
}

bool Aead::Seal(std::string_view plaintext,
                std::string_view nonce,
                std::string_view additional_data,
                std::string* ciphertext) const {
  const size_t overhead = EVP_AEAD_max_overhead(aead_);
  // Same overflow bound as in the span form, but reported as a failure. It must come before the
  // capacity sum is formed.
  if (plaintext.size() > SIZE_MAX - overhead) {
    ciphertext->clear();
    return false;
  }
  return RunIntoString(EVP_AEAD_CTX_seal, context_.get(), plaintext, nonce,
                       additional_data, plaintext.size() + overhead,
                       ciphertext);
}

std::optional<std::vector<uint8_t>> Aead::Open(
    std::span<const uint8_t> ciphertext,
    std::span<const uint8_t> nonce,
    std::span<const uint8_t> additional_data) const {
  if (!context_)
    return std::nullopt;
  // The plaintext is never longer than its ciphertext, so this size is enough for all the
  // algorithms.
  std::vector<uint8_t> plaintext(ciphertext.size());
  const std::optional<size_t> written =
      Run(EVP_AEAD_CTX_open, context_.get(), ciphertext, nonce, additional_data,
          plaintext);
  // Unlike in Seal, refusal is an ordinary result: altered bytes and a nonce of the wrong length
  // both end here.
  if (!written)
    return std::nullopt;
  plaintext.resize(*written);
  return plaintext;
}

bool Aead::Open(std::string_view ciphertext,
                std::string_view nonce,
                std::string_view additional_data,
                std::string* plaintext) const {
  return RunIntoString(EVP_AEAD_CTX_open, context_.get(), ciphertext, nonce,
                       additional_data, ciphertext.size(), plaintext);
}

}  // namespace crypto
