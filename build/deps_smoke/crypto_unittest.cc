// BoringSSL's libcrypto: digests against published test vectors, and the
// operating system's random source behind RAND_bytes.
#include <openssl/digest.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "gtest/gtest.h"

namespace {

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
  std::array<uint8_t, 64> first{};
  std::array<uint8_t, 64> second{};
  ASSERT_EQ(RAND_bytes(first.data(), first.size()), 1);
  ASSERT_EQ(RAND_bytes(second.data(), second.size()), 1);
  // Two 512-bit draws are equal, or all zero, only if the source is broken.
  EXPECT_NE(first, second);
  EXPECT_FALSE(std::all_of(first.begin(), first.end(),
                           [](uint8_t b) { return b == 0; }));
}

}  // namespace
