// Test helper: the detector called the way the unzip service calls it.
#ifndef TEXT_ENCODING_DETECTION_TEST_DETECT_H_
#define TEXT_ENCODING_DETECTION_TEST_DETECT_H_

#include <string_view>

#include "text_encoding_detection/compact_enc_det.h"

namespace text_encoding_detection::test {

struct Detection {
  Encoding encoding;
  int bytes_consumed;
  bool reliable;
};

inline Detection Detect(std::string_view text) {
  Detection d{UNKNOWN_ENCODING, -1, false};
  d.encoding = CompactEncDet::DetectEncoding(
      text.data(), static_cast<int>(text.size()), nullptr, nullptr, nullptr,
      UNKNOWN_ENCODING, kUnknownLanguage, kPlainTextCorpus,
      /*ignore_7bit_mail_encodings=*/true, &d.bytes_consumed, &d.reliable);
  return d;
}

}  // namespace text_encoding_detection::test

#endif  // TEXT_ENCODING_DETECTION_TEST_DETECT_H_
