#ifndef THIRD_PARTY_PUFFIN_HUFFMAN_TABLE_H_
#define THIRD_PARTY_PUFFIN_HUFFMAN_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "third_party/puffin/bit_reader.h"
#include "third_party/puffin/bit_writer.h"

namespace puffin {

// The three alphabets of one deflate block, as lookup tables from peeked
// code bits to symbols (for decoding) and as reversed codes per symbol (for
// encoding). Codes are canonical and stored bit-reversed so that they are
// read and written least significant bit first.
class HuffmanTable {
 public:
  HuffmanTable();
  HuffmanTable(const HuffmanTable&) = delete;
  HuffmanTable& operator=(const HuffmanTable&) = delete;
  virtual ~HuffmanTable() = default;

  bool LitLenAlphabet(uint32_t bits, uint16_t* alphabet, size_t* nbits) const;
  bool DistanceAlphabet(uint32_t bits, uint16_t* alphabet, size_t* nbits) const;
  bool CodeAlphabet(uint32_t bits, uint16_t* alphabet, size_t* nbits) const;

  bool LitLenHuffman(size_t alphabet, uint16_t* huff, size_t* nbits) const;
  bool DistanceHuffman(size_t alphabet, uint16_t* huff, size_t* nbits) const;
  bool CodeHuffman(size_t alphabet, uint16_t* huff, size_t* nbits) const;

  bool EndOfBlockBitLength(size_t* nbits) const;

  size_t LitLenMaxBits() const { return lit_len_max_bits_; }
  size_t DistanceMaxBits() const { return distance_max_bits_; }

  bool BuildFixedHuffmanTable();
  // Reads a dynamic table description from `br` and writes its metadata
  // bytes to `buffer`; `length` holds the room in and the bytes written out.
  bool BuildDynamicHuffmanTable(BufferBitReader* br,
                                uint8_t* buffer,
                                size_t* length);
  // Writes the table described by the metadata bytes to `bw`.
  bool BuildDynamicHuffmanTable(const uint8_t* buffer,
                                size_t length,
                                BufferBitWriter* bw);

 private:
  bool InitHuffmanCodes(const std::vector<uint8_t>& lens, size_t* max_bits);
  bool BuildHuffmanCodes(const std::vector<uint8_t>& lens,
                         std::vector<uint16_t>* hcodes,
                         size_t* max_bits);
  bool BuildHuffmanReverseCodes(const std::vector<uint8_t>& lens,
                                std::vector<uint16_t>* rcodes,
                                size_t* max_bits);
  bool BuildHuffmanCodeLengths(BufferBitReader* br,
                               uint8_t* buffer,
                               size_t* length,
                               size_t max_bits,
                               size_t num_codes,
                               std::vector<uint8_t>* lens);
  bool BuildHuffmanCodeLengths(const uint8_t* buffer,
                               size_t* length,
                               BufferBitWriter* bw,
                               size_t num_codes,
                               std::vector<uint8_t>* lens);
  bool CheckHuffmanArrayLengths(size_t num_lit_len,
                                size_t num_distance,
                                size_t num_codes) const;
  void SizeForReading();
  void SizeForWriting();

  struct CodeIndexPair {
    uint16_t code;
    uint16_t index;
  };
  std::vector<CodeIndexPair> codeindexpairs_;

  std::vector<uint8_t> lit_len_lens_;
  std::vector<uint16_t> lit_len_hcodes_;
  std::vector<uint16_t> lit_len_rcodes_;
  size_t lit_len_max_bits_ = 0;

  std::vector<uint8_t> distance_lens_;
  std::vector<uint16_t> distance_hcodes_;
  std::vector<uint16_t> distance_rcodes_;
  size_t distance_max_bits_ = 0;

  std::vector<uint8_t> code_lens_;
  std::vector<uint16_t> code_hcodes_;
  std::vector<uint16_t> code_rcodes_;
  size_t code_max_bits_ = 0;

  std::vector<uint8_t> tmp_lens_;

  bool initialized_ = false;
  bool reading_sized_ = false;
  bool writing_sized_ = false;
};

}  // namespace puffin

#endif  // THIRD_PARTY_PUFFIN_HUFFMAN_TABLE_H_
