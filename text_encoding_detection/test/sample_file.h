// Test helper: reads a sample file of tools/train_tables.py ("EDS1", then
// records of expected encoding, kind, little-endian length and bytes).
#ifndef TEXT_ENCODING_DETECTION_TEST_SAMPLE_FILE_H_
#define TEXT_ENCODING_DETECTION_TEST_SAMPLE_FILE_H_

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace text_encoding_detection::test {

struct Sample {
  int encoding;
  int kind;  // 0 name, 1 text.
  std::string bytes;
};

// Empty when the file cannot be read or is damaged.
inline std::vector<Sample> ReadSamples(const char* path) {
  std::vector<Sample> samples;
  FILE* file = fopen(path, "rb");
  if (!file)
    return samples;
  char magic[4];
  bool ok = fread(magic, 1, 4, file) == 4 && std::string(magic, 4) == "EDS1";
  uint8_t header[6];
  while (ok && fread(header, 1, 6, file) == 6) {
    const uint32_t length = header[2] | (header[3] << 8) | (header[4] << 16) |
                            (static_cast<uint32_t>(header[5]) << 24);
    Sample sample{header[0], header[1], std::string()};
    if (length > (1u << 20)) {
      ok = false;
      break;
    }
    sample.bytes.resize(length);
    if (length && fread(sample.bytes.data(), 1, length, file) != length) {
      ok = false;
      break;
    }
    samples.push_back(std::move(sample));
  }
  ok = ok && feof(file);
  fclose(file);
  if (!ok)
    samples.clear();
  return samples;
}

}  // namespace text_encoding_detection::test

#endif  // TEXT_ENCODING_DETECTION_TEST_SAMPLE_FILE_H_
