// Guesses the character encoding of a byte string from byte-pair statistics
// and structural checks, as the unzip service does for zip entry names
// stored without a UTF-8 flag.
#ifndef TEXT_ENCODING_DETECTION_COMPACT_ENC_DET_H_
#define TEXT_ENCODING_DETECTION_COMPACT_ENC_DET_H_

#include "text_encoding_detection/encoding.h"

namespace text_encoding_detection {

// Corpus type of plain text: no markup is skipped.
inline constexpr int kPlainTextCorpus = 2;
inline constexpr int kUnknownLanguage = 26;

class CompactEncDet {
 public:
  // Never fails: the answer is one of the encodings, UNKNOWN_ENCODING only
  // when a rescan cannot decide. `bytes_consumed` is the offset of the last
  // byte examined plus 1 (0 when the text was taken as 7-bit ASCII at
  // once); `is_reliable` says whether the answer is reliable. The URL,
  // charset, encoding and language hints and the corpus type are accepted
  // for their callers' sake; this detector scans every text as plain text
  // and weighs no hint. Safe to call from any thread at once.
  static Encoding DetectEncoding(const char* text,
                                 int text_length,
                                 const char* url_hint,
                                 const char* http_charset_hint,
                                 const char* meta_charset_hint,
                                 int encoding_hint,
                                 int language_hint,
                                 int corpus_type,
                                 bool ignore_7bit_mail_encodings,
                                 int* bytes_consumed,
                                 bool* is_reliable);
};

}  // namespace text_encoding_detection

#endif  // TEXT_ENCODING_DETECTION_COMPACT_ENC_DET_H_
