/*
 * Tests CupSigner in two groups. The first works with a fixed public key that has no private half,
 * and covers the query format, proof parsing, rejections and the checks that end the process. The
 * second, CupSignerServerTest, posts signed requests to a running test server and validates its
 * real signatures, for which the signer must use the server's own key. An answer must be checked
 * with the signer that made its request, before that signer signs again.
 */
#include "components/update_client/cup_signer.h"

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_split.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_thread_pool.h"
#include "base/test/wine.h"
#include "components/update_client/test/update_server_exchange.h"
#include "components/winhttp/test/test_server.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

// The public half of a P-256 key whose private half was thrown away: enough
// for everything but a signature that verifies.
constexpr char kUnitTestKeyHex[] =
    "3059301306072a8648ce3d020106082a8648ce3d03010703420004672ba3a43eb35ffbfd0"
    "973ddafb614d19cc9c282c83555152d69f9186fc2ebe615738d3fb67d375e26c41bdc11d6"
    "1cbc65ace435f8e4c676e8de64d4ef8815de";

std::vector<uint8_t> UnitTestKey() {
  std::vector<uint8_t> key;
  EXPECT_TRUE(base::HexStringToBytes(kUnitTestKeyHex, &key));
  return key;
}

// Two digits per byte: Hex(8) is sixteen 'a' characters and decodes to 8 bytes of 0xaa.
std::string Hex(size_t bytes, char digit = 'a') {
  return std::string(2 * bytes, digit);
}

TEST(CupSignerTest, SignedQueryCarriesKeyNonceAndBodyHash) {
  CupSigner signer(2, UnitTestKey());
  const std::string query = signer.SignRequest("abc");
  const std::vector<std::string> parts =
      base::SplitString(query, "&", base::WhitespaceHandling::kKeepWhitespace,
                        base::SplitResult::kWantAll);
  ASSERT_EQ(parts.size(), 2u) << query;
  ASSERT_TRUE(parts[0].starts_with("cup2key=2:")) << query;
  // "cup2key=2:" is 10 characters long, so the rest is the nonce.
  const std::string nonce = parts[0].substr(10);
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(nonce.size(), 43u);
  EXPECT_EQ(nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop"
                                    "qrstuvwxyz0123456789-_"),
            std::string::npos);
  // SHA-256 of "abc".
  EXPECT_EQ(parts[1],
            "cup2hreq="
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CupSignerTest, EverySigningDrawsANewNonce) {
  CupSigner signer(16, UnitTestKey());
  const std::string first = signer.SignRequest("");
  // Key and body are the same as before, so only the nonce can make the two queries differ.
  const std::string second = signer.SignRequest("");
  EXPECT_TRUE(first.starts_with("cup2key=16:"));
  EXPECT_NE(first, second);
  EXPECT_TRUE(first.ends_with(
      "&cup2hreq="
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

// No request is signed here, since parsing depends only on the key. For this P-256 key a signature
// may have 8 to 72 bytes. A DER sequence of two one-byte integers takes 2 + 3 + 3 = 8, and two
// 33-byte integers take 2 + 35 + 35 = 72. The rows try both limits and the sizes just outside
// them.
TEST(CupSignerTest, ServerProofForms) {
  CupSigner signer(16, UnitTestKey());
  const std::string hash = Hex(32, 'b');
  struct Case {
    std::string proof;
    bool valid;
    // Size in bytes after decoding, compared only for valid proofs; invalid rows carry 0.
    size_t signature_size;
  };
  const std::vector<Case> cases = {
      {Hex(8) + ":" + hash, true, 8},
      {Hex(72) + ":" + hash, true, 72},
      {Hex(7) + ":" + hash, false, 0},
      {Hex(73) + ":" + hash, false, 0},
      {std::string("W/\"") + Hex(40) + ":" + hash + "\"", true, 40},
      {std::string("\"") + Hex(40) + ":" + hash + "\"", true, 40},
      {std::string("W/") + Hex(40) + ":" + hash, true, 40},
      {std::string(80, 'A') + ":" + Hex(32, 'F'), true, 40},
      {Hex(40) + ":" + Hex(31), false, 0},
      {Hex(40) + ":" + Hex(33), false, 0},
      {Hex(40) + ":" + hash + "0", false, 0},
      {Hex(40) + "0:" + hash, false, 0},
      {Hex(40) + "zz:" + hash, false, 0},
      {Hex(40) + ":" + hash.substr(2) + "gg", false, 0},
      {std::string(":") + hash, false, 0},
      {Hex(40) + ":", false, 0},
      {Hex(40) + hash, false, 0},
      {"\"", false, 0},
      {"\"\"", false, 0},
      {"W/\"\"", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proof);
    std::vector<uint8_t> signature;
    std::vector<uint8_t> request_hash;
    EXPECT_EQ(signer.ParseServerProof(c.proof, &signature, &request_hash),
              c.valid);
    if (c.valid) {
      EXPECT_EQ(signature.size(), c.signature_size);
      EXPECT_EQ(request_hash.size(), 32u);
    }
  }
}

TEST(CupSignerTest, NothingValidatesWithoutItsSignature) {
  CupSigner signer(16, UnitTestKey());
  const std::string query = signer.SignRequest("body");
  // Skips the 9 characters of "cup2hreq=" to take the hash the signer expects back.
  const std::string hash = query.substr(query.find("cup2hreq=") + 9);
  // Well-formed, the right request hash, but no signature of this key.
  const std::string proof = std::string("3006020101020101:") + hash;
  // The signature part is well-formed DER for the integers 1 and 1, 8 bytes long, so parsing and
  // the hash comparison succeed and only the verification itself can refuse it.
  EXPECT_FALSE(signer.ValidateResponse(")]}'{}", proof));
  EXPECT_FALSE(signer.ValidateResponse("", proof));
  EXPECT_FALSE(signer.ValidateResponse(")]}'{}", ""));
}

TEST(CupSignerDeathTest, ProgrammingErrors) {
  // The key is usable, so the version alone triggers the check. Expected messages are regular
  // expressions, hence the escaped dots and parentheses.
  EXPECT_DEATH(CupSigner(0, UnitTestKey()),
               "Check failed: key_version >= 1 \\(0 vs\\. 1\\)");
  // Valid DER, a sequence holding the integer 1, but not a public key structure.
  const std::vector<uint8_t> garbage = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_DEATH(
      CupSigner(1, garbage),
      "Check failed: key != nullptr .*no usable key for request signing");
  // An RSA key parses but does not sign update answers.
  std::vector<uint8_t> rsa;
  ASSERT_TRUE(base::HexStringToBytes(
      "30819f300d06092a864886f70d010101050003818d0030818902818100e0f25fd1ff98"
      "f4ead8342a60dc71a9e1f014e3c8740045bc03c396800bc9afc17b69587deb80d1a224"
      "d0861af256c0944c42f7a27aca1b7ac977b0d6770bc10962767b2d077aaa4b000c52bf"
      "e7cb0a81511876dbbfcf5a8160386566c1d7cb97992798b8dd929ab516d0a51154ee47"
      "9462c814025fec2c8e3f6b2f699be708090203010001",
      &rsa));
  EXPECT_DEATH(
      CupSigner(1, rsa),
      "Check failed: key != nullptr .*no usable key for request signing");
  CupSigner signer(1, UnitTestKey());
  // The missing request is noticed before the proof is looked at, so it does not matter that "y"
  // is malformed.
  EXPECT_DEATH(signer.ValidateResponse("x", "y"),
               "Check failed: cup2key_\\.size\\(\\) > 0u \\(0 vs\\. 0\\)\\. no "
               "request was "
               "signed");
}

// Signatures made by the test update server with its own key.
class CupSignerServerTest : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests may use server_ and key_
  // without checking them.
  void SetUp() override {
    server_ = winhttp::test::TestServer::Get();
    ASSERT_TRUE(server_) << "the test server is not running";
    key_ = test::ServerEcdsaKey();
    ASSERT_FALSE(key_.empty());
  }

  // Signs `body`, posts it and returns the answer.
  test::ServerAnswer Exchange(CupSigner& signer,
                              const std::string& body,
                              const std::string& controls = "") {
    // Signing replaces the signer's stored nonce and hash, so the answer has to be validated
    // before the next Exchange with the same signer.
    const std::string query = signer.SignRequest(body);
    // The controls go ahead of the signed query, as in "/update?proof=wrong-hash&cup2key=...", and
    // the separator is left out when there are none.
    return test::PostToServer(
        server_->HttpsUrl(std::string("/update?") + controls +
                          (controls.empty() ? "" : "&") + query),
        body, {});
  }

  static std::string Body() { return "{\"request\":{\"protocol\":\"4.0\"}}"; }

  // Declared before thread_pool_ and therefore destroyed after it.
  base::SingleThreadTaskExecutor executor_;
  // The fetchers' blocking work and the history writes run on the pool.
  base::test::ScopedThreadPool thread_pool_;
  const winhttp::test::TestServer* server_ = nullptr;
  std::vector<uint8_t> key_;
};

TEST_F(CupSignerServerTest, ServerProofValidates) {
  CupSigner signer(16, key_);
  const test::ServerAnswer answer = Exchange(signer, Body());
  ASSERT_TRUE(answer.completed);
  ASSERT_EQ(answer.response_code, 200);
  ASSERT_FALSE(answer.cup_server_proof.empty());
  EXPECT_TRUE(signer.ValidateResponse(answer.body, answer.cup_server_proof));

  // Any other body, or the same answer to another signing, does not.
  EXPECT_FALSE(
      signer.ValidateResponse(answer.body + " ", answer.cup_server_proof));
  EXPECT_FALSE(
      signer.ValidateResponse(answer.body.substr(1), answer.cup_server_proof));
  std::string flipped = answer.cup_server_proof;
  // Index 10 falls in the sixth byte of the signature. The proof keeps its length, stays valid hex
  // and still has the right request hash, so only the signature check can refuse it.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  EXPECT_FALSE(signer.ValidateResponse(answer.body, flipped));
  // The body is the same, so the request hash still matches; the new nonce in the cup2key value is
  // what makes the old signature fail.
  signer.SignRequest(Body());
  EXPECT_FALSE(signer.ValidateResponse(answer.body, answer.cup_server_proof));
}

TEST_F(CupSignerServerTest, EtagFormsOfTheProofValidate) {
  for (const char* where : {"etag", "etag-weak"}) {
    SCOPED_TRACE(where);
    CupSigner signer(16, key_);
    const test::ServerAnswer answer =
        Exchange(signer, Body(), std::string("proof_in=") + where);
    ASSERT_TRUE(answer.completed);
    // The proof must arrive by ETag alone, or the test would not exercise that form.
    EXPECT_TRUE(answer.cup_server_proof.empty());
    ASSERT_FALSE(answer.etag.empty());
    // Compared as std::string, since comparing two char pointers would compare addresses and not
    // text.
    EXPECT_TRUE(
        answer.etag.starts_with(where == std::string("etag") ? "\"" : "W/\""));
    // The ETag is passed as received, with its quotes and any W/ prefix, which the signer strips
    // itself.
    EXPECT_TRUE(signer.ValidateResponse(answer.body, answer.etag));
  }
}

TEST_F(CupSignerServerTest, BadProofsDoNotValidate) {
  for (const char* mode : {"bad-signature", "wrong-hash", "body-changed"}) {
    SCOPED_TRACE(mode);
    CupSigner signer(16, key_);
    const test::ServerAnswer answer =
        Exchange(signer, Body(), std::string("proof=") + mode);
    ASSERT_TRUE(answer.completed);
    // An empty proof would be refused without any checking, so the server must really have sent
    // one.
    ASSERT_FALSE(answer.cup_server_proof.empty());
    EXPECT_FALSE(signer.ValidateResponse(answer.body, answer.cup_server_proof));
  }
}

TEST_F(CupSignerServerTest, MlDsa44ProofValidates) {
  const std::vector<uint8_t> mldsa_key = test::ServerMlDsa44Key();
  if (mldsa_key.empty()) {
    GTEST_SKIP() << "the test server's python3-cryptography has no ML-DSA";
  }
  // Placed before the Wine skip so that creating the key is tested there too.
  ASSERT_TRUE(CupPublicKey::Create(16, mldsa_key));
  // The proof travels in a response header of 4,905 characters.
  SKIP_UNDER_WINE("WinHTTP cuts a response header line at 1,451 characters");
  CupSigner signer(16, mldsa_key);
  const test::ServerAnswer answer = Exchange(signer, Body());
  ASSERT_TRUE(answer.completed);
  const size_t colon = answer.cup_server_proof.find(':');
  ASSERT_NE(colon, std::string::npos);
  // An ML-DSA-44 signature has 2,420 bytes, which is 4,840 hex digits. The colon and the 64 digits
  // of the request hash bring the proof to 4,905 characters.
  EXPECT_EQ(colon, 2u * 2420u);
  EXPECT_TRUE(signer.ValidateResponse(answer.body, answer.cup_server_proof));
  // Any other size is refused before verification.
  const std::string shortened = answer.cup_server_proof.substr(2);
  // Two digits fewer leave 2,419 bytes, still valid hex with the right request hash.
  EXPECT_FALSE(signer.ValidateResponse(answer.body, shortened));
}

}  // namespace
}  // namespace update_client
