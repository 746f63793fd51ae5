// Runs the detector over a sample file of train_tables.py and prints, per
// expected encoding and sample kind, how many answers matched.
//   encoding_accuracy SAMPLES
// Sample file: "EDS1", then records of expected encoding (1 byte), kind
// (1 byte: 0 name, 1 text), length (4 bytes, little-endian) and the bytes.
// Output lines, tab-separated: encoding name, kind, samples, answers equal
// to the encoding, answers equal to what the detector reports for it (7-bit
// ASCII for the encodings it hides), answers of the same family, the most
// frequent other answer and its count.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "text_encoding_detection/compact_enc_det.h"
#include "text_encoding_detection/detection_state.h"
#include "text_encoding_detection/encoding_tables.h"

using text_encoding_detection::BaseEncodingTable;
using text_encoding_detection::CompactEncDet;
using text_encoding_detection::Encoding;
using text_encoding_detection::EncodingName;

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: encoding_accuracy SAMPLES\n");
    return 2;
  }
  FILE* file = fopen(argv[1], "rb");
  if (!file) {
    fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  char magic[4];
  if (fread(magic, 1, 4, file) != 4 || memcmp(magic, "EDS1", 4) != 0) {
    fprintf(stderr, "not a sample file\n");
    return 1;
  }
  struct Tally {
    int samples = 0, exact = 0, reported = 0, family = 0;
    std::map<int, int> wrong;
  };
  std::map<std::pair<int, int>, Tally> tallies;
  uint8_t header[6];
  std::vector<char> data;
  while (fread(header, 1, 6, file) == 6) {
    const uint32_t length = header[2] | (header[3] << 8) | (header[4] << 16) |
                            (static_cast<uint32_t>(header[5]) << 24);
    if (length > (1u << 24))
      return 1;
    data.resize(length);
    if (length && fread(data.data(), 1, length, file) != length)
      return 1;
    int consumed = 0;
    bool reliable = false;
    const Encoding answer = CompactEncDet::DetectEncoding(
        data.data(), static_cast<int>(length), nullptr, nullptr, nullptr,
        text_encoding_detection::UNKNOWN_ENCODING,
        text_encoding_detection::kUnknownLanguage,
        text_encoding_detection::kPlainTextCorpus, true, &consumed, &reliable);
    const Encoding expected = static_cast<Encoding>(header[0]);
    Tally& tally = tallies[{header[0], header[1]}];
    ++tally.samples;
    if (answer == expected)
      ++tally.exact;
    if (answer == text_encoding_detection::MapToReportedEncoding(expected))
      ++tally.reported;
    if (BaseEncodingTable[answer] == BaseEncodingTable[expected])
      ++tally.family;
    if (answer != expected)
      ++tally.wrong[answer];
  }
  for (const auto& [key, tally] : tallies) {
    int worst = -1, worst_count = 0;
    for (const auto& [answer, count] : tally.wrong) {
      if (count > worst_count) {
        worst = answer;
        worst_count = count;
      }
    }
    printf("%s\t%s\t%d\t%d\t%d\t%d\t%s\t%d\n",
           std::string(EncodingName(static_cast<Encoding>(key.first))).c_str(),
           key.second == 0 ? "names" : "text", tally.samples, tally.exact,
           tally.reported, tally.family,
           worst >= 0
               ? std::string(EncodingName(static_cast<Encoding>(worst))).c_str()
               : "-",
           worst_count);
  }
  return 0;
}
