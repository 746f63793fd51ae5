// BoringSSL's libcrypto: digests against published test vectors, the
// operating system's random source behind RAND_bytes, and ML-DSA-44
// verification of an outside case.
#include <openssl/bio.h>
#include <openssl/digest.h>
#include <openssl/hmac.h>
#include <openssl/mem.h>
#include <openssl/mldsa.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "build/deps_smoke/fixtures.h"
#include "gtest/gtest.h"

namespace {

// Two digits per byte, high half first: 0xba gives "ba".
std::string Hex(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    hex += kDigits[data[i] >> 4];
    hex += kDigits[data[i] & 0xf];
  }
  return hex;
}

TEST(BoringSslTest, Sha256OfAbcIsTheFipsVector) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest;
  const std::string_view abc = "abc";
  SHA256(reinterpret_cast<const uint8_t*>(abc.data()), abc.size(),
         digest.data());
  EXPECT_EQ(Hex(digest.data(), digest.size()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(BoringSslTest, HmacSha256MatchesRfc4231Case2) {
  const std::string_view key = "Jefe";
  const std::string_view data = "what do ya want for nothing?";
  // Room for the largest digest the library has; mac_size then tells how much was written, 32
  // bytes for SHA-256, and only that part is compared.
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac;
  unsigned int mac_size = 0;
  ASSERT_NE(HMAC(EVP_sha256(), key.data(), key.size(),
                 reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                 mac.data(), &mac_size),
            nullptr);
  EXPECT_EQ(Hex(mac.data(), mac_size),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(BoringSslTest, RandBytesFillsTheBuffer) {
  // Zeroed first, so a call that reports success without writing anything is caught by the checks
  // below.
  std::array<uint8_t, 64> first{};
  std::array<uint8_t, 64> second{};
  ASSERT_EQ(RAND_bytes(first.data(), first.size()), 1);
  ASSERT_EQ(RAND_bytes(second.data(), second.size()), 1);
  // Two 512-bit draws are equal, or all zero, only if the source is broken.
  EXPECT_NE(first, second);
  EXPECT_FALSE(std::all_of(first.begin(), first.end(),
                           [](uint8_t b) { return b == 0; }));
}

// The PEM blocks of a fixture by label, read with the library's own reader.
std::map<std::string, std::vector<uint8_t>> PemBlocks(std::string_view pem) {
  std::map<std::string, std::vector<uint8_t>> blocks;
  // The BIO reads `pem` in place without copying, so those bytes must stay alive until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<ossl_ssize_t>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  uint8_t* data = nullptr;
  long size = 0;
  // Ends at the first read that fails, be it the end of the input or a malformed block, so a
  // damaged fixture shows up as a missing label. Each successful read allocates all three buffers,
  // which are freed in the loop.
  while (PEM_read_bio(bio, &name, &header, &data, &size)) {
    // A later block with the same label replaces the earlier one.
    blocks[name].assign(data, data + size);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  return blocks;
}

TEST(BoringSslTest, MlDsa44VerifiesAnOutsideSignature) {
  auto blocks = PemBlocks(deps_smoke::Fixture("mldsa-44-signed-data.pem"));
  // A missing label yields an empty vector, which the size checks below catch. The references stay
  // valid because inserting into a std::map does not move its elements.
  const std::vector<uint8_t>& spki = blocks["PUBLIC KEY"];
  const std::vector<uint8_t>& message = blocks["DATA"];
  // A BIT STRING: 03 82 09 75, no unused bits, then the signature.
  const std::vector<uint8_t>& bits = blocks["SIGNATURE"];
  // 22 bytes of header and the 1,312-byte key.
  ASSERT_EQ(spki.size(), 1334u);
  // The length 0x0975 is 2,421: one byte for the unused bits and 2,420 of signature. With the four
  // bytes of tag and length, five precede the signature.
  ASSERT_EQ(bits.size(), 5u + MLDSA44_SIGNATURE_BYTES);
  EXPECT_EQ(std::string(message.begin(), message.end()), "Hello world");

  // The raw key is the last 1,312 bytes of the SubjectPublicKeyInfo.
  CBS cbs;
  CBS_init(&cbs, spki.data() + spki.size() - MLDSA44_PUBLIC_KEY_BYTES,
           MLDSA44_PUBLIC_KEY_BYTES);
  MLDSA44_public_key key;
  ASSERT_EQ(MLDSA44_parse_public_key(&key, &cbs), 1);
  std::vector<uint8_t> signature(bits.begin() + 5, bits.end());
  // The last two arguments are the context string, empty here; it must match the one used for
  // signing.
  EXPECT_EQ(MLDSA44_verify(&key, signature.data(), signature.size(),
                           message.data(), message.size(), nullptr, 0),
            1);
  // One flipped bit leaves the length right, so the rejection comes from the verification itself.
  signature[17] ^= 0x01;
  EXPECT_EQ(MLDSA44_verify(&key, signature.data(), signature.size(),
                           message.data(), message.size(), nullptr, 0),
            0);
}

}  // namespace
