// The character encodings the detector can answer, their names and the
// families they belong to.
#ifndef TEXT_ENCODING_DETECTION_ENCODING_H_
#define TEXT_ENCODING_DETECTION_ENCODING_H_

#include <string_view>

namespace text_encoding_detection {

enum Encoding : int {
  ISO_8859_1 = 0,
  ISO_8859_2 = 1,
  ISO_8859_3 = 2,
  ISO_8859_4 = 3,
  ISO_8859_5 = 4,
  ISO_8859_6 = 5,
  ISO_8859_7 = 6,
  ISO_8859_8 = 7,
  ISO_8859_9 = 8,
  ISO_8859_10 = 9,
  JAPANESE_EUC_JP = 10,
  JAPANESE_SHIFT_JIS = 11,
  JAPANESE_JIS = 12,
  CHINESE_BIG5 = 13,
  CHINESE_GB = 14,
  CHINESE_EUC_CN = 15,
  KOREAN_EUC_KR = 16,
  UNICODE_GENERIC = 17,
  CHINESE_EUC_DEC = 18,
  CHINESE_CNS = 19,
  CHINESE_BIG5_CP950 = 20,
  JAPANESE_CP932 = 21,
  UTF8 = 22,
  UNKNOWN_ENCODING = 23,
  ASCII_7BIT = 24,
  RUSSIAN_KOI8_R = 25,
  RUSSIAN_CP1251 = 26,
  MSFT_CP1252 = 27,
  RUSSIAN_KOI8_RU = 28,
  MSFT_CP1250 = 29,
  ISO_8859_15 = 30,
  MSFT_CP1254 = 31,
  MSFT_CP1257 = 32,
  ISO_8859_11 = 33,
  MSFT_CP874 = 34,
  MSFT_CP1256 = 35,
  MSFT_CP1255 = 36,
  ISO_8859_8_I = 37,
  HEBREW_VISUAL = 38,
  CZECH_CP852 = 39,
  CZECH_CSN_369103 = 40,
  MSFT_CP1253 = 41,
  RUSSIAN_CP866 = 42,
  ISO_8859_13 = 43,
  ISO_2022_KR = 44,
  GBK = 45,
  GB18030 = 46,
  BIG5_HKSCS = 47,
  ISO_2022_CN = 48,
  TSCII = 49,
  TAMIL_MONO = 50,
  TAMIL_BI = 51,
  JAGRAN = 52,
  MACINTOSH_ROMAN = 53,
  UTF7 = 54,
  BHASKAR = 55,
  HTCHANAKYA = 56,
  UTF16BE = 57,
  UTF16LE = 58,
  UTF32BE = 59,
  UTF32LE = 60,
  BINARYENC = 61,
  HZ_GB_2312 = 62,
  UTF8UTF8 = 63,
  TAM_ELANGO = 64,
  TAM_LTTMBARANI = 65,
  TAM_SHREE = 66,
  TAM_TBOOMIS = 67,
  TAM_TMNEWS = 68,
  TAM_WEBTAMIL = 69,
  KDDI_SHIFT_JIS = 70,
  DOCOMO_SHIFT_JIS = 71,
  SOFTBANK_SHIFT_JIS = 72,
  KDDI_ISO_2022_JP = 73,
  SOFTBANK_ISO_2022_JP = 74,
};

inline constexpr int kNumEncodings = 75;

// The encoding's name; empty for a value outside 0 to 74.
std::string_view EncodingName(Encoding encoding);

// Shift_JIS, CP932 and the carriers' Shift_JIS variants.
bool IsShiftJisVariant(Encoding encoding);

// Whether text that is valid in one could be the other: equal, one of them
// unknown or 7-bit ASCII, the same family, or double UTF-8 beside UTF-8 or
// a Latin-1 family member. False for values outside 0 to 74.
bool CompatibleEncodings(Encoding a, Encoding b);

}  // namespace text_encoding_detection

#endif  // TEXT_ENCODING_DETECTION_ENCODING_H_
