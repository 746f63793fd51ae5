/*
 * Builds the Huffman codes of deflate blocks from code lengths alone. InitHuffmanCodes checks the
 * lengths and assigns canonical codes into a shared scratch list, which is then spread into a
 * table indexed by peeked bits for decoding, or stored per symbol for encoding. Of the two
 * BuildDynamicHuffmanTable overloads, one turns a table description in the bit stream into
 * metadata bytes and the other turns such bytes back into bits. Both handle the code length code
 * first, because the remaining lengths are coded with it. Lookups need a successful build before
 * them.
 */
#include "third_party/puffin/huffman_table.h"

#include <algorithm>

#include "third_party/puffin/puff_data.h"

namespace puffin {

namespace {

constexpr uint8_t kPermutations[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                       11, 4,  12, 3, 13, 2, 14, 1, 15};
constexpr size_t kMaxLitLenCodes = 286;
constexpr size_t kMaxDistanceCodes = 30;
constexpr size_t kNumCodeLengthCodes = 19;
constexpr size_t kMaxCodeBits = 15;

// The 8-bit code 00110000 (48) becomes 00001100 (12). Deflate sends Huffman codes from their top
// bit but other fields from their lowest, so reversed codes suit the same bit order.
uint16_t ReverseBits(uint32_t code, size_t nbits) {
  uint16_t reversed = 0;
  for (size_t i = 0; i < nbits; ++i) {
    reversed = static_cast<uint16_t>((reversed << 1) | ((code >> i) & 1));
  }
  return reversed;
}

}  // namespace

HuffmanTable::HuffmanTable() {
  codeindexpairs_.reserve(288);
}

// Leaves one pair in codeindexpairs_ per symbol of nonzero length and sets max_bits to the longest
// length, 0 when no symbol has a code. Incomplete codes pass.
bool HuffmanTable::InitHuffmanCodes(const std::vector<uint8_t>& lens,
                                    size_t* max_bits) {
  uint32_t counts[kMaxCodeBits + 1] = {};
  *max_bits = 0;
  for (uint8_t len : lens) {
    if (len > kMaxCodeBits)
      return false;
    ++counts[len];
    *max_bits = std::max<size_t>(*max_bits, len);
  }
  // An over-subscribed code maps two symbols to the same bits, so decoded
  // symbols would not re-encode to the bits they came from.
  uint32_t kraft = 0;
  // A code of length len takes up 2^(15 - len) of the 32768 possible 15-bit patterns. Thirty 5-bit
  // codes use 30720 and fit; three 1-bit codes would need 49152 and are refused.
  for (size_t len = 1; len <= *max_bits; ++len)
    kraft += counts[len] << (kMaxCodeBits - len);
  TEST_AND_RETURN_FALSE(kraft <= (1u << kMaxCodeBits));

  // next[len] starts as the first canonical code of that length. With 24 codes of 7 bits and 152
  // of 8, the 8-bit codes start at (0 + 24) << 1 = 48 and the 9-bit ones at (48 + 152) << 1 = 400.
  // The last round writes next[16], hence the extra element.
  uint32_t next[kMaxCodeBits + 2] = {};
  for (size_t len = 1; len <= kMaxCodeBits; ++len)
    next[len + 1] = (next[len] + counts[len]) << 1;

  codeindexpairs_.clear();
  // Ascending order matters: among equal lengths, the lower symbol must get the lower code.
  for (size_t symbol = 0; symbol < lens.size(); ++symbol) {
    size_t len = lens[symbol];
    if (len == 0)
      continue;
    codeindexpairs_.push_back(
        {ReverseBits(next[len]++, len), static_cast<uint16_t>(symbol)});
  }
  return true;
}

// Builds the decoding table: indexed with the next max_bits bits of input, it gives the symbol
// whose code those bits begin with.
bool HuffmanTable::BuildHuffmanCodes(const std::vector<uint8_t>& lens,
                                     std::vector<uint16_t>* hcodes,
                                     size_t* max_bits) {
  TEST_AND_RETURN_FALSE(InitHuffmanCodes(lens, max_bits));
  std::stable_sort(codeindexpairs_.begin(), codeindexpairs_.end(),
                   [&lens](const CodeIndexPair& a, const CodeIndexPair& b) {
                     return lens[a.index] > lens[b.index];
                   });
  size_t entries = size_t{1} << *max_bits;
  if (hcodes->size() < entries)
    hcodes->resize(entries);
  // Only the first 2^max_bits entries are reset. A larger vector keeps old entries beyond them, so
  // lookups must not use more than max_bits bits.
  std::fill(hcodes->begin(), hcodes->begin() + entries, 0);
  for (const CodeIndexPair& cip : codeindexpairs_) {
    size_t len = lens[cip.index];
    // The top bit marks a filled entry; without it symbol 0 would look like an empty slot.
    uint16_t entry = static_cast<uint16_t>(cip.index | 0x8000);
    (*hcodes)[cip.code] = entry;
    // Bits above the code belong to whatever follows it, so all their values must lead to the same
    // symbol. With max_bits 3, a 2-bit code stored as 01 fills indexes 1 and 5.
    for (size_t idx = cip.code + (size_t{1} << len); idx < entries;
         idx += size_t{1} << len) {
      if (((*hcodes)[idx] & 0x8000) == 0)
        (*hcodes)[idx] = entry;
    }
  }
  return true;
}

// Builds the encoding table, indexed by symbol. A symbol without a code keeps 0, which is also a
// valid code, so only its zero length tells the two apart.
bool HuffmanTable::BuildHuffmanReverseCodes(const std::vector<uint8_t>& lens,
                                            std::vector<uint16_t>* rcodes,
                                            size_t* max_bits) {
  TEST_AND_RETURN_FALSE(InitHuffmanCodes(lens, max_bits));
  std::stable_sort(codeindexpairs_.begin(), codeindexpairs_.end(),
                   [](const CodeIndexPair& a, const CodeIndexPair& b) {
                     return a.index < b.index;
                   });
  rcodes->assign(lens.size(), 0);
  for (const CodeIndexPair& cip : codeindexpairs_)
    (*rcodes)[cip.index] = cip.code;
  return true;
}

// Takes up to LitLenMaxBits() peeked bits; nbits receives the length of the matched code, which is
// how many the caller should skip. The next two lookups work alike on their own tables.
bool HuffmanTable::LitLenAlphabet(uint32_t bits,
                                  uint16_t* alphabet,
                                  size_t* nbits) const {
  TEST_AND_RETURN_FALSE(bits < lit_len_hcodes_.size());
  uint16_t hc = lit_len_hcodes_[bits];
  TEST_AND_RETURN_FALSE(hc & 0x8000);
  *alphabet = hc & 0x7FFF;
  *nbits = lit_len_lens_[*alphabet];
  return true;
}

bool HuffmanTable::DistanceAlphabet(uint32_t bits,
                                    uint16_t* alphabet,
                                    size_t* nbits) const {
  TEST_AND_RETURN_FALSE(bits < distance_hcodes_.size());
  uint16_t hc = distance_hcodes_[bits];
  TEST_AND_RETURN_FALSE(hc & 0x8000);
  *alphabet = hc & 0x7FFF;
  *nbits = distance_lens_[*alphabet];
  return true;
}

bool HuffmanTable::CodeAlphabet(uint32_t bits,
                                uint16_t* alphabet,
                                size_t* nbits) const {
  TEST_AND_RETURN_FALSE(bits < code_hcodes_.size());
  uint16_t hc = code_hcodes_[bits];
  TEST_AND_RETURN_FALSE(hc & 0x8000);
  *alphabet = hc & 0x7FFF;
  *nbits = code_lens_[*alphabet];
  return true;
}

// Succeeds with nbits 0 for a listed symbol that has no code, so callers must test nbits before
// writing. huff is 0 where no encoding table covers the symbol.
bool HuffmanTable::LitLenHuffman(size_t alphabet,
                                 uint16_t* huff,
                                 size_t* nbits) const {
  TEST_AND_RETURN_FALSE(alphabet < lit_len_lens_.size());
  *huff = alphabet < lit_len_rcodes_.size() ? lit_len_rcodes_[alphabet] : 0;
  *nbits = lit_len_lens_[alphabet];
  return true;
}

bool HuffmanTable::DistanceHuffman(size_t alphabet,
                                   uint16_t* huff,
                                   size_t* nbits) const {
  TEST_AND_RETURN_FALSE(alphabet < distance_lens_.size());
  *huff = alphabet < distance_rcodes_.size() ? distance_rcodes_[alphabet] : 0;
  *nbits = distance_lens_[alphabet];
  return true;
}

bool HuffmanTable::CodeHuffman(size_t alphabet,
                               uint16_t* huff,
                               size_t* nbits) const {
  TEST_AND_RETURN_FALSE(alphabet < code_lens_.size());
  *huff = alphabet < code_rcodes_.size() ? code_rcodes_[alphabet] : 0;
  *nbits = code_lens_[alphabet];
  return true;
}

bool HuffmanTable::EndOfBlockBitLength(size_t* nbits) const {
  TEST_AND_RETURN_FALSE(256 < lit_len_lens_.size());
  *nbits = lit_len_lens_[256];
  return true;
}

// Fills both directions of deflate's predefined codes, so one object can decode and encode.
// initialized_ is set last, so a failed build is retried.
bool HuffmanTable::BuildFixedHuffmanTable() {
  if (initialized_)
    return true;
  // Symbols 286 and 287 do not occur in valid data but take part in code assignment: without them
  // the 9-bit codes would start at (48 + 150) << 1 = 396 instead of 400.
  lit_len_lens_.assign(288, 8);
  std::fill(lit_len_lens_.begin() + 144, lit_len_lens_.begin() + 256, 9);
  std::fill(lit_len_lens_.begin() + 256, lit_len_lens_.begin() + 280, 7);
  distance_lens_.assign(30, 5);
  lit_len_hcodes_.assign(512, 0);
  distance_hcodes_.assign(32, 0);
  TEST_AND_RETURN_FALSE(
      BuildHuffmanCodes(lit_len_lens_, &lit_len_hcodes_, &lit_len_max_bits_));
  TEST_AND_RETURN_FALSE(BuildHuffmanCodes(distance_lens_, &distance_hcodes_,
                                          &distance_max_bits_));
  TEST_AND_RETURN_FALSE(BuildHuffmanReverseCodes(
      lit_len_lens_, &lit_len_rcodes_, &lit_len_max_bits_));
  TEST_AND_RETURN_FALSE(BuildHuffmanReverseCodes(
      distance_lens_, &distance_rcodes_, &distance_max_bits_));
  initialized_ = true;
  return true;
}

// code_hcodes_ needs just 2^7 entries because the lengths of the code length code are three-bit
// fields. code_lens_ must have all 19 elements up front, since it is filled by index.
void HuffmanTable::SizeForReading() {
  if (reading_sized_)
    return;
  code_lens_.resize(kNumCodeLengthCodes);
  code_hcodes_.resize(128);
  lit_len_lens_.resize(kMaxLitLenCodes);
  lit_len_hcodes_.resize(1 << kMaxCodeBits);
  distance_lens_.resize(kMaxDistanceCodes);
  distance_hcodes_.resize(1 << kMaxCodeBits);
  tmp_lens_.resize(kMaxLitLenCodes + kMaxDistanceCodes);
  reading_sized_ = true;
}

void HuffmanTable::SizeForWriting() {
  if (writing_sized_)
    return;
  code_lens_.resize(kNumCodeLengthCodes);
  code_rcodes_.resize(kNumCodeLengthCodes);
  lit_len_lens_.resize(kMaxLitLenCodes);
  lit_len_rcodes_.resize(kMaxLitLenCodes);
  distance_lens_.resize(kMaxDistanceCodes);
  distance_rcodes_.resize(kMaxDistanceCodes);
  tmp_lens_.resize(kMaxLitLenCodes + kMaxDistanceCodes);
  writing_sized_ = true;
}

// The five-bit count fields can claim up to 31 + 257 = 288 literal/length and 31 + 1 = 32 distance
// lengths, more than deflate allows.
bool HuffmanTable::CheckHuffmanArrayLengths(size_t num_lit_len,
                                            size_t num_distance,
                                            size_t num_codes) const {
  return num_lit_len <= kMaxLitLenCodes && num_distance <= kMaxDistanceCodes &&
         num_codes <= kNumCodeLengthCodes;
}

// The first three metadata bytes keep the raw field values, before 257, 1 and 4 are added. length
// changes only on success; a failure can leave br advanced and buffer partly written.
bool HuffmanTable::BuildDynamicHuffmanTable(BufferBitReader* br,
                                            uint8_t* buffer,
                                            size_t* length) {
  SizeForReading();
  TEST_AND_RETURN_FALSE(*length >= 3);
  size_t index = 0;
  TEST_AND_RETURN_FALSE(br->CacheBits(14));
  buffer[index++] = static_cast<uint8_t>(br->PeekBits(5));
  size_t num_lit_len = br->PeekBits(5) + 257;
  br->SkipBits(5);
  buffer[index++] = static_cast<uint8_t>(br->PeekBits(5));
  size_t num_distance = br->PeekBits(5) + 1;
  br->SkipBits(5);
  buffer[index++] = static_cast<uint8_t>(br->PeekBits(4));
  size_t num_codes = br->PeekBits(4) + 4;
  br->SkipBits(4);
  TEST_AND_RETURN_FALSE(
      CheckHuffmanArrayLengths(num_lit_len, num_distance, num_codes));

  TEST_AND_RETURN_FALSE(*length - index >= (num_codes + 1) / 2);
  bool high_nibble = true;
  for (size_t idx = 0; idx < num_codes; ++idx) {
    TEST_AND_RETURN_FALSE(br->CacheBits(3));
    uint8_t len = static_cast<uint8_t>(br->PeekBits(3));
    br->SkipBits(3);
    code_lens_[kPermutations[idx]] = len;
    // The high nibble comes first and is assigned, which wipes what the buffer held. Lengths 3, 3,
    // 2, 2, 2 give 0x33, 0x22, 0x20.
    if (high_nibble) {
      buffer[index] = static_cast<uint8_t>(len << 4);
    } else {
      buffer[index++] |= len;
    }
    high_nibble = !high_nibble;
  }
  if (!high_nibble)
    ++index;
  // code_lens_ survives from an earlier block, so lengths that were not sent must be zeroed.
  for (size_t idx = num_codes; idx < kNumCodeLengthCodes; ++idx)
    code_lens_[kPermutations[idx]] = 0;

  TEST_AND_RETURN_FALSE(
      BuildHuffmanCodes(code_lens_, &code_hcodes_, &code_max_bits_));

  size_t bytes_available = *length - index;
  TEST_AND_RETURN_FALSE(BuildHuffmanCodeLengths(
      br, buffer + index, &bytes_available, code_max_bits_,
      num_lit_len + num_distance, &tmp_lens_));
  index += bytes_available;

  // A repeat may run from the literal/length part into the distance part, so both are decoded as
  // one sequence and split only afterwards.
  lit_len_lens_.assign(tmp_lens_.begin(), tmp_lens_.begin() + num_lit_len);
  distance_lens_.assign(tmp_lens_.begin() + num_lit_len, tmp_lens_.end());
  TEST_AND_RETURN_FALSE(
      BuildHuffmanCodes(lit_len_lens_, &lit_len_hcodes_, &lit_len_max_bits_));
  TEST_AND_RETURN_FALSE(BuildHuffmanCodes(distance_lens_, &distance_hcodes_,
                                          &distance_max_bits_));
  *length = index;
  return true;
}

// Writes one metadata byte per symbol read: 0 to 15 is a length itself, 16 to 19 repeats the
// previous length 3 to 6 times, 20 to 27 stands for 3 to 10 zeros and 28 to 155 for 11 to 138
// zeros.
bool HuffmanTable::BuildHuffmanCodeLengths(BufferBitReader* br,
                                           uint8_t* buffer,
                                           size_t* length,
                                           size_t max_bits,
                                           size_t num_codes,
                                           std::vector<uint8_t>* lens) {
  lens->clear();
  size_t index = 0;
  while (lens->size() < num_codes) {
    // Near the end of the input fewer bits than the longest code may remain.
    size_t bits_to_cache =
        static_cast<size_t>(std::min<uint64_t>(max_bits, br->BitsLeft()));
    TEST_AND_RETURN_FALSE(br->CacheBits(bits_to_cache));
    uint32_t bits = br->PeekBits(bits_to_cache);
    uint16_t code;
    size_t nbits;
    TEST_AND_RETURN_FALSE(CodeAlphabet(bits, &code, &nbits));
    // With fewer than max_bits bits left, the index has zeros in its high bits and could match a
    // code longer than the input holds.
    TEST_AND_RETURN_FALSE(nbits <= bits_to_cache);
    TEST_AND_RETURN_FALSE(index < *length);
    br->SkipBits(nbits);
    if (code < 16) {
      buffer[index++] = static_cast<uint8_t>(code);
      lens->push_back(static_cast<uint8_t>(code));
    } else {
      TEST_AND_RETURN_FALSE(code < 19);
      size_t repeat = 0;
      uint8_t repeated = 0;
      if (code == 16) {
        size_t idx = lens->size();
        TEST_AND_RETURN_FALSE(idx != 0);
        TEST_AND_RETURN_FALSE(br->CacheBits(2));
        uint32_t r = br->PeekBits(2);
        br->SkipBits(2);
        buffer[index++] = static_cast<uint8_t>(16 + r);
        repeat = r + 3;
        repeated = lens->back();
      } else if (code == 17) {
        TEST_AND_RETURN_FALSE(br->CacheBits(3));
        uint32_t r = br->PeekBits(3);
        br->SkipBits(3);
        buffer[index++] = static_cast<uint8_t>(20 + r);
        repeat = r + 3;
      } else {
        TEST_AND_RETURN_FALSE(br->CacheBits(7));
        uint32_t r = br->PeekBits(7);
        br->SkipBits(7);
        buffer[index++] = static_cast<uint8_t>(28 + r);
        repeat = r + 11;
      }
      // A repeat past the end is caught below; cap the growth meanwhile.
      repeat = std::min(repeat, num_codes + 1 - lens->size());
      lens->insert(lens->end(), repeat, repeated);
    }
  }
  // The cap leaves an overlong repeat one length too many: at 256 of 258, a run of 138 is cut to
  // 3, giving 259.
  TEST_AND_RETURN_FALSE(lens->size() == num_codes);
  *length = index;
  return true;
}

// Builds only the encoding tables. Bits go to bw while the bytes are still being checked, so a
// false return can leave part of the description written.
bool HuffmanTable::BuildDynamicHuffmanTable(const uint8_t* buffer,
                                            size_t length,
                                            BufferBitWriter* bw) {
  SizeForWriting();
  TEST_AND_RETURN_FALSE(length >= 3);
  size_t index = 0;
  // Bytes above the field widths would be cut short when written.
  TEST_AND_RETURN_FALSE(buffer[0] < 30 && buffer[1] < 30 && buffer[2] < 16);
  TEST_AND_RETURN_FALSE(bw->WriteBits(5, buffer[index++]));
  TEST_AND_RETURN_FALSE(bw->WriteBits(5, buffer[index++]));
  TEST_AND_RETURN_FALSE(bw->WriteBits(4, buffer[index++]));
  size_t num_lit_len = buffer[0] + 257;
  size_t num_distance = buffer[1] + 1;
  size_t num_codes = buffer[2] + 4;
  TEST_AND_RETURN_FALSE(
      CheckHuffmanArrayLengths(num_lit_len, num_distance, num_codes));

  TEST_AND_RETURN_FALSE(length - index >= (num_codes + 1) / 2);
  for (size_t idx = 0; idx < num_codes; ++idx) {
    uint8_t len = (idx % 2 == 0) ? buffer[index] >> 4 : buffer[index++] & 0x0F;
    // A code-length-code length has three bits.
    TEST_AND_RETURN_FALSE(len <= 7);
    TEST_AND_RETURN_FALSE(bw->WriteBits(3, len));
    code_lens_[kPermutations[idx]] = len;
  }
  if (num_codes % 2 == 1)
    ++index;
  for (size_t idx = num_codes; idx < kNumCodeLengthCodes; ++idx)
    code_lens_[kPermutations[idx]] = 0;

  TEST_AND_RETURN_FALSE(
      BuildHuffmanReverseCodes(code_lens_, &code_rcodes_, &code_max_bits_));

  size_t bytes_available = length - index;
  TEST_AND_RETURN_FALSE(
      BuildHuffmanCodeLengths(buffer + index, &bytes_available, bw,
                              num_lit_len + num_distance, &tmp_lens_));
  index += bytes_available;

  lit_len_lens_.assign(tmp_lens_.begin(), tmp_lens_.begin() + num_lit_len);
  distance_lens_.assign(tmp_lens_.begin() + num_lit_len, tmp_lens_.end());
  TEST_AND_RETURN_FALSE(BuildHuffmanReverseCodes(
      lit_len_lens_, &lit_len_rcodes_, &lit_len_max_bits_));
  TEST_AND_RETURN_FALSE(BuildHuffmanReverseCodes(
      distance_lens_, &distance_rcodes_, &distance_max_bits_));
  // Bytes left over after the last length make the metadata invalid.
  TEST_AND_RETURN_FALSE(length == index);
  return true;
}

bool HuffmanTable::BuildHuffmanCodeLengths(const uint8_t* buffer,
                                           size_t* length,
                                           BufferBitWriter* bw,
                                           size_t num_codes,
                                           std::vector<uint8_t>* lens) {
  lens->clear();
  size_t index = 0;
  while (lens->size() < num_codes) {
    TEST_AND_RETURN_FALSE(index < *length);
    uint8_t pcode = buffer[index++];
    // 155 is 28 + 127, the most that seven extra bits can express.
    TEST_AND_RETURN_FALSE(pcode <= 155);
    size_t code = pcode < 16 ? pcode : pcode < 20 ? 16 : pcode < 28 ? 17 : 18;
    uint16_t hcode;
    size_t nbits;
    TEST_AND_RETURN_FALSE(CodeHuffman(code, &hcode, &nbits));
    // A symbol without a code cannot be written.
    TEST_AND_RETURN_FALSE(nbits > 0);
    TEST_AND_RETURN_FALSE(bw->WriteBits(nbits, hcode));
    if (code < 16) {
      lens->push_back(static_cast<uint8_t>(code));
      continue;
    }
    size_t repeat;
    uint8_t repeated = 0;
    if (code == 16) {
      size_t idx = lens->size();
      TEST_AND_RETURN_FALSE(idx != 0);
      TEST_AND_RETURN_FALSE(bw->WriteBits(2, pcode - 16));
      repeat = pcode - 13;
      repeated = lens->back();
    } else if (code == 17) {
      TEST_AND_RETURN_FALSE(bw->WriteBits(3, pcode - 20));
      repeat = pcode - 17;
    } else {
      TEST_AND_RETURN_FALSE(bw->WriteBits(7, pcode - 28));
      // Here 28 gives 11 zeros and 155 gives 138; the shorter runs share the offset, as 20 - 17 =
      // 3.
      repeat = pcode - 17;
    }
    repeat = std::min(repeat, num_codes + 1 - lens->size());
    lens->insert(lens->end(), repeat, repeated);
  }
  TEST_AND_RETURN_FALSE(lens->size() == num_codes);
  *length = index;
  return true;
}

}  // namespace puffin
