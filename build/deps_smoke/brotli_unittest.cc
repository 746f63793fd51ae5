// brotli's decoder on a stream made by Debian's brotli tool.
#include <string>
#include <string_view>

#include "brotli/decode.h"
#include "build/deps_smoke/fixtures.h"
#include "gtest/gtest.h"

namespace {

// The caller sizes `decoded` to the room the output needs. `size` goes in as that capacity and
// comes back as the bytes written, to which the string is then cut.
BrotliDecoderResult Decode(std::string_view encoded, std::string* decoded) {
  size_t size = decoded->size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(
      encoded.size(), reinterpret_cast<const uint8_t*>(encoded.data()), &size,
      reinterpret_cast<uint8_t*>(decoded->data()));
  decoded->resize(size);
  return result;
}

TEST(BrotliTest, DecodesTheBrotliToolsOutput) {
  const std::string_view text = deps_smoke::Fixture("numbered.txt");
  const std::string_view encoded = deps_smoke::Fixture("numbered.txt.br");
  // A missing fixture is empty and would otherwise show up as a decoding error.
  ASSERT_FALSE(encoded.empty());
  std::string decoded(text.size(), '\0');
  ASSERT_EQ(Decode(encoded, &decoded), BROTLI_DECODER_RESULT_SUCCESS);
  EXPECT_EQ(decoded, text);
}

TEST(BrotliTest, RejectsATruncatedStream) {
  const std::string_view encoded = deps_smoke::Fixture("numbered.txt.br");
  // Room for the whole text, so the failure comes from the cut input and not from a short buffer.
  std::string decoded(deps_smoke::Fixture("numbered.txt").size(), '\0');
  EXPECT_NE(Decode(encoded.substr(0, encoded.size() / 2), &decoded),
            BROTLI_DECODER_RESULT_SUCCESS);
}

}  // namespace
