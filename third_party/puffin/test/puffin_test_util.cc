/*
 * Converts between deflate streams and puffs for tests, and loads fixture bytes. Puff and Huff
 * drive the library's puffer and huffer over memory buffers, while InflatePuff replays the records
 * of a puff itself, so a test can check a puff without going through the huffer. The functions
 * share no state, and the three converters report a refusal as nullopt.
 */
#include "third_party/puffin/test/puffin_test_util.h"

#include <string>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "third_party/puffin/bit_reader.h"
#include "third_party/puffin/bit_writer.h"
#include "third_party/puffin/huffer.h"
#include "third_party/puffin/puff_reader.h"
#include "third_party/puffin/puff_writer.h"
#include "third_party/puffin/puffer.h"

namespace puffin::test {

// Gives an empty vector when the file cannot be read, which a caller cannot tell from an empty
// fixture.
std::vector<uint8_t> ReadFixture(std::string_view name) {
  base::FilePath path =
      base::FilePath::FromUTF8(PUFFIN_TEST_DATA_DIR).AppendUTF8(name);
  std::string contents;
  if (!base::ReadFileContents(path, &contents))
    return {};
  return std::vector<uint8_t>(contents.begin(), contents.end());
}

std::optional<std::vector<uint8_t>> Puff(const std::vector<uint8_t>& deflate,
                                         uint64_t* end_bit) {
  Puffer puffer;
  size_t size;
  {
    // The first pass has no buffer and serves only to learn the size, so the second can write into
    // one of exactly that length.
    BufferBitReader br(deflate.data(), deflate.size());
    BufferPuffWriter counter(nullptr, 0);
    if (!puffer.PuffDeflate(&br, &counter))
      return std::nullopt;
    size = counter.Size();
  }
  std::vector<uint8_t> puff(size);
  BufferBitReader br(deflate.data(), deflate.size());
  BufferPuffWriter pw(puff.data(), puff.size());
  if (!puffer.PuffDeflate(&br, &pw) || pw.Size() != size)
    return std::nullopt;
  if (end_bit)
    *end_bit = br.BitOffset();
  return puff;
}

std::optional<std::vector<uint8_t>> Huff(const std::vector<uint8_t>& puff,
                                         size_t max_size) {
  Huffer huffer;
  std::vector<uint8_t> out(max_size);
  BufferPuffReader pr(puff.data(), puff.size());
  BufferBitWriter bw(out.data(), out.size());
  if (!huffer.HuffDeflate(&pr, &bw))
    return std::nullopt;
  out.resize(bw.Size());
  return out;
}

std::optional<std::vector<uint8_t>> InflatePuff(
    const std::vector<uint8_t>& puff) {
  std::vector<uint8_t> out;
  BufferPuffReader pr(puff.data(), puff.size());
  PuffData pd;
  while (pr.BytesLeft() != 0) {
    if (!pr.GetNext(&pd))
      return std::nullopt;
    switch (pd.type) {
      case PuffData::Type::kLiterals: {
        size_t at = out.size();
        out.resize(at + pd.length);
        if (!pd.read_fn(&out[at], pd.length))
          return std::nullopt;
        break;
      }
      case PuffData::Type::kLiteral:
        out.push_back(pd.byte);
        break;
      case PuffData::Type::kLenDist:
        if (pd.distance > out.size())
          return std::nullopt;
        // Copies byte by byte because source and destination may overlap: with "ab" in out,
        // distance 2 and length 5 append "ababa", rereading bytes this loop has just added.
        for (uint64_t i = 0; i < pd.length; ++i)
          out.push_back(out[out.size() - pd.distance]);
        break;
      case PuffData::Type::kBlockMetadata:
      case PuffData::Type::kEndOfBlock:
        break;
    }
  }
  return out;
}

}  // namespace puffin::test
