#include "third_party/puffin/puffer.h"

#include <algorithm>

#include "third_party/puffin/deflate_constants.h"
#include "third_party/puffin/puff_data.h"

namespace puffin {

Puffer::Puffer()
    : dyn_ht_(std::make_unique<HuffmanTable>()),
      fix_ht_(std::make_unique<HuffmanTable>()) {}

Puffer::~Puffer() = default;

bool Puffer::PuffDeflate(BufferBitReader* br, BufferPuffWriter* pw) const {
  PuffData pd;
  HuffmanTable* cur_ht = nullptr;
  // The reader spans exactly the deflate's bytes, so fewer than 8 bits are
  // left after the last block.
  while (br->BitsLeft() >= 8) {
    TEST_AND_RETURN_FALSE(br->CacheBits(3));
    uint8_t final_bit = br->PeekBits(1);
    br->SkipBits(1);
    uint8_t type = br->PeekBits(2);
    br->SkipBits(2);
    uint8_t header = static_cast<uint8_t>(final_bit << 7 | type << 5);

    switch (type) {
      case 0: {
        uint8_t padding = static_cast<uint8_t>(br->PeekBoundaryBits());
        br->SkipToByteBoundary();
        // Padding bits above bit 4 would land in the type bits of the
        // header byte and the block could not be re-created.
        TEST_AND_RETURN_FALSE(padding <= 0x1F);
        TEST_AND_RETURN_FALSE(br->CacheBits(32));
        uint16_t len = static_cast<uint16_t>(br->PeekBits(16));
        br->SkipBits(16);
        uint16_t nlen = static_cast<uint16_t>(br->PeekBits(16));
        br->SkipBits(16);
        if ((len ^ nlen) != 0xFFFF)
          return false;
        pd.type = PuffData::Type::kBlockMetadata;
        pd.block_metadata[0] = header | padding;
        pd.length = 1;
        TEST_AND_RETURN_FALSE(pw->Insert(pd));
        pd.type = PuffData::Type::kLiterals;
        pd.length = len;
        TEST_AND_RETURN_FALSE(br->GetByteReaderFn(pd.length, &pd.read_fn));
        TEST_AND_RETURN_FALSE(pw->Insert(pd));
        pd.type = PuffData::Type::kEndOfBlock;
        TEST_AND_RETURN_FALSE(pw->Insert(pd));
        continue;
      }
      case 1:
        TEST_AND_RETURN_FALSE(fix_ht_->BuildFixedHuffmanTable());
        cur_ht = fix_ht_.get();
        pd.type = PuffData::Type::kBlockMetadata;
        pd.block_metadata[0] = header;
        pd.length = 1;
        TEST_AND_RETURN_FALSE(pw->Insert(pd));
        break;
      case 2:
        pd.type = PuffData::Type::kBlockMetadata;
        pd.block_metadata[0] = header;
        pd.length = sizeof(pd.block_metadata) - 1;
        TEST_AND_RETURN_FALSE(dyn_ht_->BuildDynamicHuffmanTable(
            br, &pd.block_metadata[1], &pd.length));
        pd.length += 1;
        TEST_AND_RETURN_FALSE(pw->Insert(pd));
        cur_ht = dyn_ht_.get();
        break;
      default:
        return false;
    }

    while (true) {
      // Near the end of the input fewer bits than the longest code remain;
      // peek what is there and make sure the code found fits in it.
      size_t max_bits = static_cast<size_t>(
          std::min<uint64_t>(cur_ht->LitLenMaxBits(), br->BitsLeft()));
      TEST_AND_RETURN_FALSE(br->CacheBits(max_bits));
      uint32_t bits = br->PeekBits(max_bits);
      uint16_t lit_len_alphabet;
      size_t nbits;
      TEST_AND_RETURN_FALSE(
          cur_ht->LitLenAlphabet(bits, &lit_len_alphabet, &nbits));
      TEST_AND_RETURN_FALSE(nbits <= max_bits);
      br->SkipBits(nbits);
      if (lit_len_alphabet < 256) {
        pd.type = PuffData::Type::kLiteral;
        pd.byte = static_cast<uint8_t>(lit_len_alphabet);
        TEST_AND_RETURN_FALSE(pw->Insert(pd));
        continue;
      }
      if (lit_len_alphabet == 256) {
        pd.type = PuffData::Type::kEndOfBlock;
        TEST_AND_RETURN_FALSE(pw->Insert(pd));
        break;
      }
      TEST_AND_RETURN_FALSE(lit_len_alphabet <= 285);
      size_t index = lit_len_alphabet - 257;
      size_t extra_bits_len = kLengthExtraBits[index];
      TEST_AND_RETURN_FALSE(br->CacheBits(extra_bits_len));
      uint32_t extra = br->PeekBits(extra_bits_len);
      br->SkipBits(extra_bits_len);
      // Code 284 with all extra bits set also spells 258, but 258 is
      // re-encoded as code 285, so the bits would not come back.
      TEST_AND_RETURN_FALSE(!(lit_len_alphabet == 284 && extra == 31));
      pd.length = kLengthBases[index] + extra;

      size_t bits_to_cache = static_cast<size_t>(
          std::min<uint64_t>(cur_ht->DistanceMaxBits(), br->BitsLeft()));
      TEST_AND_RETURN_FALSE(br->CacheBits(bits_to_cache));
      uint32_t read_bits = br->PeekBits(bits_to_cache);
      uint16_t distance_alphabet;
      TEST_AND_RETURN_FALSE(
          cur_ht->DistanceAlphabet(read_bits, &distance_alphabet, &nbits));
      TEST_AND_RETURN_FALSE(nbits <= bits_to_cache);
      br->SkipBits(nbits);
      // Only 30 distance codes exist; the fixed table has no entry for the
      // bit patterns of 30 and 31.
      TEST_AND_RETURN_FALSE(distance_alphabet < 30);
      extra_bits_len = kDistanceExtraBits[distance_alphabet];
      TEST_AND_RETURN_FALSE(br->CacheBits(extra_bits_len));
      pd.distance =
          kDistanceBases[distance_alphabet] + br->PeekBits(extra_bits_len);
      br->SkipBits(extra_bits_len);
      pd.type = PuffData::Type::kLenDist;
      TEST_AND_RETURN_FALSE(pw->Insert(pd));
    }
  }
  TEST_AND_RETURN_FALSE(pw->Flush());
  return true;
}

}  // namespace puffin
