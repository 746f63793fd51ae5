/*
 * Turns a puff stream back into deflate bits, block by block. Each block opens with metadata that
 * selects stored, fixed or dynamic coding, followed by literals and length-distance pairs up to an
 * end-of-block marker. Stored blocks are copied as bytes; the others look up each symbol in the
 * block's Huffman table. A record out of place or a value deflate cannot express ends the run with
 * false, leaving the bits already written in the output.
 */
#include "third_party/puffin/huffer.h"

#include "third_party/puffin/deflate_constants.h"
#include "third_party/puffin/puff_data.h"

namespace puffin {

namespace {

bool WriteLiteral(const HuffmanTable* cur_ht,
                  BufferBitWriter* bw,
                  uint8_t literal) {
  uint16_t literal_huffman;
  size_t nbits;
  TEST_AND_RETURN_FALSE(
      cur_ht->LitLenHuffman(literal, &literal_huffman, &nbits));
  // A literal without a code in this block cannot be written.
  TEST_AND_RETURN_FALSE(nbits > 0);
  TEST_AND_RETURN_FALSE(bw->WriteBits(nbits, literal_huffman));
  return true;
}

}  // namespace

Huffer::Huffer()
    : dyn_ht_(std::make_unique<HuffmanTable>()),
      fix_ht_(std::make_unique<HuffmanTable>()) {}

Huffer::~Huffer() = default;

bool Huffer::HuffDeflate(BufferPuffReader* pr, BufferBitWriter* bw) const {
  PuffData pd;
  HuffmanTable* cur_ht = nullptr;
  while (pr->BytesLeft() != 0) {
    TEST_AND_RETURN_FALSE(pr->GetNext(&pd));
    TEST_AND_RETURN_FALSE(pd.type == PuffData::Type::kBlockMetadata);
    // The top bit is the final-block flag and the next two are the type: 0xC0 gives final 1, type
    // 2.
    uint8_t header = pd.block_metadata[0];
    uint8_t final_bit = header >> 7;
    uint8_t type = (header >> 5) & 0x03;
    TEST_AND_RETURN_FALSE(bw->WriteBits(1, final_bit));
    TEST_AND_RETURN_FALSE(bw->WriteBits(2, type));

    switch (type) {
      case 0:
        // The header's low five bits fill the padding up to the byte boundary. The two 16-bit
        // fields that follow keep that alignment, which WriteBytes requires.
        TEST_AND_RETURN_FALSE(bw->WriteBoundaryBits(header & 0x1F));
        TEST_AND_RETURN_FALSE(pr->GetNext(&pd));
        if (pd.type == PuffData::Type::kLiterals) {
          // LEN has 16 bits; a longer run cannot be one stored block.
          TEST_AND_RETURN_FALSE(pd.length <= 0xFFFF);
          TEST_AND_RETURN_FALSE(bw->WriteBits(16, pd.length));
          // The length is followed by its complement: 5 is written as 0x0005, then 0xFFFA.
          TEST_AND_RETURN_FALSE(bw->WriteBits(16, ~pd.length));
          TEST_AND_RETURN_FALSE(bw->WriteBytes(pd.length, pd.read_fn));
          TEST_AND_RETURN_FALSE(pr->GetNext(&pd));
          TEST_AND_RETURN_FALSE(pd.type == PuffData::Type::kEndOfBlock);
        } else if (pd.type == PuffData::Type::kEndOfBlock) {
          // An empty stored block has no literals record, yet still needs its length of 0 and the
          // complement 0xFFFF.
          TEST_AND_RETURN_FALSE(bw->WriteBits(16, 0));
          TEST_AND_RETURN_FALSE(bw->WriteBits(16, ~0));
        } else {
          TEST_AND_RETURN_FALSE(pd.type != PuffData::Type::kLiteral);
          return false;
        }
        // Goes on with the outer loop: the end marker is already consumed, and a stored block has
        // no Huffman symbols.
        continue;
      case 1:
        TEST_AND_RETURN_FALSE(fix_ht_->BuildFixedHuffmanTable());
        cur_ht = fix_ht_.get();
        break;
      case 2:
        // The header byte is used up, so the table is built from the bytes after it. The writer
        // goes along because a dynamic block carries its code lengths ahead of its symbols.
        TEST_AND_RETURN_FALSE(dyn_ht_->BuildDynamicHuffmanTable(
            &pd.block_metadata[1], pd.length - 1, bw));
        cur_ht = dyn_ht_.get();
        break;
      default:
        return false;
    }

    bool end_of_block = false;
    while (!end_of_block) {
      TEST_AND_RETURN_FALSE(pr->GetNext(&pd));
      switch (pd.type) {
        case PuffData::Type::kLiteral:
          TEST_AND_RETURN_FALSE(WriteLiteral(cur_ht, bw, pd.byte));
          break;
        case PuffData::Type::kLiterals:
          // Each byte has a code of its own length, so the run cannot be copied as a block.
          for (uint64_t i = 0; i < pd.length; ++i) {
            uint8_t literal;
            TEST_AND_RETURN_FALSE(pd.read_fn(&literal, 1));
            TEST_AND_RETURN_FALSE(WriteLiteral(cur_ht, bw, literal));
          }
          break;
        case PuffData::Type::kLenDist: {
          auto len = pd.length;
          auto dist = pd.distance;
          // The lower bound keeps the subtraction of the base from going negative.
          TEST_AND_RETURN_FALSE(len >= 3 && len <= 258);
          size_t index = 0;
          // Finds the largest base not above the length. Length 20 stops at index 12 (base 19),
          // giving symbol 269 and 2 extra bits of value 1. Length 258 stops at the sentinel, with
          // symbol 285 and no extra bits.
          while (kLengthBases[index + 1] <= len)
            ++index;
          uint16_t length_huffman;
          size_t nbits;
          TEST_AND_RETURN_FALSE(
              cur_ht->LitLenHuffman(index + 257, &length_huffman, &nbits));
          TEST_AND_RETURN_FALSE(nbits > 0);
          TEST_AND_RETURN_FALSE(bw->WriteBits(nbits, length_huffman));
          size_t extra_bits_len = kLengthExtraBits[index];
          TEST_AND_RETURN_FALSE(
              bw->WriteBits(extra_bits_len, len - kLengthBases[index]));

          TEST_AND_RETURN_FALSE(dist >= 1 && dist <= 32768);
          index = 0;
          // Same search for the distance: 100 stops at index 13 (base 97), with 5 extra bits of
          // value 3.
          while (kDistanceBases[index + 1] <= dist)
            ++index;
          uint16_t distance_huffman;
          TEST_AND_RETURN_FALSE(
              cur_ht->DistanceHuffman(index, &distance_huffman, &nbits));
          TEST_AND_RETURN_FALSE(nbits > 0);
          TEST_AND_RETURN_FALSE(bw->WriteBits(nbits, distance_huffman));
          extra_bits_len = kDistanceExtraBits[index];
          TEST_AND_RETURN_FALSE(
              bw->WriteBits(extra_bits_len, dist - kDistanceBases[index]));
          break;
        }
        case PuffData::Type::kEndOfBlock: {
          uint16_t eos_huffman;
          size_t nbits;
          // Symbol 256 ends a block; literals lie below it and lengths start at 257.
          TEST_AND_RETURN_FALSE(
              cur_ht->LitLenHuffman(256, &eos_huffman, &nbits));
          TEST_AND_RETURN_FALSE(nbits > 0);
          TEST_AND_RETURN_FALSE(bw->WriteBits(nbits, eos_huffman));
          end_of_block = true;
          break;
        }
        // A new block may not begin before the current one has ended.
        case PuffData::Type::kBlockMetadata:
          return false;
      }
    }
  }
  // Blocks may end in mid-byte, so only the last byte of the whole stream is padded with zeros.
  TEST_AND_RETURN_FALSE(bw->Flush());
  return true;
}

}  // namespace puffin
