/*
 * Answers questions about encodings by table lookup: what one is called, and whether two could
 * describe the same text. Values are range-checked before they index a table, so numbers cast to
 * Encoding from outside the enum get an empty name or false. The family test relies on
 * BaseEncodingTable, and the functions keep no state.
 */
#include "text_encoding_detection/encoding.h"

#include "text_encoding_detection/encoding_tables.h"

namespace text_encoding_detection {

namespace {

// Indexed by the enum's value, so the order must follow it. Names repeat: 7 and 38 are both
// ISO-8859-8, so a name does not lead back to one encoding.
constexpr std::string_view kNames[kNumEncodings] = {
    "ISO-8859-1",   "ISO-8859-2",
    "ISO-8859-3",   "ISO-8859-4",
    "ISO-8859-5",   "ISO-8859-6",
    "ISO-8859-7",   "ISO-8859-8",
    "ISO-8859-9",   "ISO-8859-10",
    "EUC-JP",       "Shift_JIS",
    "ISO-2022-JP",  "Big5",
    "GB2312",       "EUC-CN",
    "EUC-KR",       "UTF-16LE",
    "EUC",          "CNS",
    "BIG5-CP950",   "CP932",
    "UTF-8",        "x-unknown",
    "US-ASCII",     "KOI8-R",
    "windows-1251", "windows-1252",
    "KOI8-U",       "windows-1250",
    "ISO-8859-15",  "windows-1254",
    "windows-1257", "ISO-8859-11",
    "windows-874",  "windows-1256",
    "windows-1255", "ISO-8859-8-I",
    "ISO-8859-8",   "cp852",
    "csn_369103",   "windows-1253",
    "IBM866",       "ISO-8859-13",
    "ISO-2022-KR",  "GBK",
    "GB18030",      "BIG5-HKSCS",
    "ISO-2022-CN",  "tscii",
    "tam",          "tab",
    "jagran",       "MACINTOSH",
    "UTF-7",        "bhaskar",
    "htchanakya",   "UTF-16BE",
    "UTF-16LE",     "UTF-32BE",
    "UTF-32LE",     "x-binaryenc",
    "HZ-GB-2312",   "x-utf8utf8",
    "x-tam-elango", "x-tam-lttmbarani",
    "x-tam-shree",  "x-tam-tboomis",
    "x-tam-tmnews", "x-tam-webtamil",
    "Shift_JIS",    "Shift_JIS",
    "Shift_JIS",    "ISO-2022-JP",
    "ISO-2022-JP",
};

bool IsValid(Encoding encoding) {
  return encoding >= 0 && encoding < kNumEncodings;
}

}  // namespace

std::string_view EncodingName(Encoding encoding) {
  return IsValid(encoding) ? kNames[encoding] : std::string_view();
}

bool IsShiftJisVariant(Encoding encoding) {
  switch (encoding) {
    case JAPANESE_SHIFT_JIS:
    case JAPANESE_CP932:
    case KDDI_SHIFT_JIS:
    case DOCOMO_SHIFT_JIS:
    case SOFTBANK_SHIFT_JIS:
      return true;
    default:
      return false;
  }
}

// The order matters: validity comes first, so 75 with 75 is false although equal, and so is
// unknown with 75.
bool CompatibleEncodings(Encoding a, Encoding b) {
  if (!IsValid(a) || !IsValid(b))
    return false;
  if (a == b)
    return true;
  if (a == UNKNOWN_ENCODING || b == UNKNOWN_ENCODING || a == ASCII_7BIT ||
      b == ASCII_7BIT) {
    return true;
  }
  if (BaseEncodingTable[a] == BaseEncodingTable[b])
    return true;
  // Double UTF-8 reads as UTF-8 or as a Latin-1 family member.
  if (a == UTF8UTF8)
    return b == UTF8 || BaseEncodingTable[b] == ISO_8859_1;
  // Mirrors the test above so that swapping the arguments does not change the answer.
  if (b == UTF8UTF8)
    return a == UTF8 || BaseEncodingTable[a] == ISO_8859_1;
  return false;
}

}  // namespace text_encoding_detection
