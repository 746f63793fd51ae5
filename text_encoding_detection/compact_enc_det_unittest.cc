/*
 * Checks the detector from outside, mostly through a helper that returns the encoding, the
 * reliability and the bytes consumed as one value. The cases cover the routes a text can take:
 * answered at once with nothing consumed, scanned and decided, or found to be an internal encoding
 * and reported as 7-bit ASCII. The consumed count tells the first two apart. One test calls the
 * mapping to reported encodings directly, and one calls the detector itself to pass null pointers
 * and a negative length.
 */
#include "text_encoding_detection/compact_enc_det.h"

#include <string>

#include "gtest/gtest.h"
#include "text_encoding_detection/detection_state.h"
#include "text_encoding_detection/test/detect.h"

namespace text_encoding_detection {
namespace {

using test::Detect;
using test::Detection;

// "日本語のファイル名.txt", "資料/報告書_2024.xlsx" and "写真/旅行/京都.jpg"
// in Shift_JIS, joined as the unzip service joins entry names.
const char kShiftJisNames[] =
    "\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x83\x74\x83\x40\x83\x43\x83\x8b\x96\xbc"
    ".txt"
    "\x8e\x91\x97\xbf/\x95\xf1\x8d\x90\x8f\x91_2024.xlsx"
    "\x8e\xca\x90\x5e/\x97\xb7\x8d\x73/\x8b\x9e\x93\x73.jpg";
// "Документы/Отчёт за март.doc" and "Фотографии/Москва.jpg" in CP866.
const char kCp866Names[] =
    "\x84\xae\xaa\xe3\xac\xa5\xad\xe2\xeb/\x8e\xe2\xe7\xf1\xe2 \xa7\xa0 "
    "\xac\xa0\xe0\xe2.doc"
    "\x94\xae\xe2\xae\xa3\xe0\xa0\xe4\xa8\xa8/\x8c\xae\xe1\xaa\xa2\xa0.jpg";

// Cuts the last copy so that the length is exactly `size`: 500 bytes of the 15-byte
// "docs/readme.txt" are 34 copies, 510 bytes, less 10. The cut may fall inside a multi-byte
// character.
std::string Repeat(std::string_view piece, size_t size) {
  std::string text;
  while (text.size() < size)
    text.append(piece);
  text.resize(size);
  return text;
}

// Tab, carriage return and line feed do not keep a text from the quick answer, and 500 bytes is
// the longest length tested for it. Empty text is answered as ISO_8859_1, not as 7-bit ASCII.
TEST(CompactEncDetTest, EmptyAndShortAsciiAreAnsweredAtOnce) {
  const struct {
    const char* name;
    std::string text;
    Encoding encoding;
  } kCases[] = {
      {"empty", "", ISO_8859_1},
      {"short name", "abc.txt", ASCII_7BIT},
      {"tabs and line ends", "a\tb\r\nc.txt", ASCII_7BIT},
      {"500 printable bytes", Repeat("docs/readme.txt", 500), ASCII_7BIT},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Detection d = Detect(c.text);
    EXPECT_EQ(c.encoding, d.encoding);
    EXPECT_TRUE(d.reliable);
    EXPECT_EQ(0, d.bytes_consumed);
  }
}

// Takes the quick answer's conditions from the other side: 501 bytes is one too many, and a form
// feed forces a scan even in a short text. The encoding must come out the same by both routes.
TEST(CompactEncDetTest, LongOrControlAsciiIsScannedAndStaysAscii) {
  const struct {
    const char* name;
    std::string text;
  } kCases[] = {
      {"501 printable bytes", Repeat("docs/readme.txt", 501)},
      {"64 KiB printable", Repeat("Line of a plain text file.\n", 65536)},
      {"short with a form feed", "page one\fpage two"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Detection d = Detect(c.text);
    EXPECT_EQ(ASCII_7BIT, d.encoding);
    EXPECT_TRUE(d.reliable);
    // The scan ran: it examined bytes this time.
    EXPECT_GT(d.bytes_consumed, 0);
    EXPECT_LE(d.bytes_consumed, static_cast<int>(c.text.size()));
  }
}

// Reliability is left unchecked here, as the names are short. In the pair 83 65 the second byte is
// also the ASCII letter e, so the detector has to take it together with its lead byte.
TEST(CompactEncDetTest, NamesOfTheCodePagesTheServiceActsOn) {
  const struct {
    const char* name;
    std::string text;
    Encoding encoding;
  } kCases[] = {
      {"Shift_JIS names", kShiftJisNames, JAPANESE_SHIFT_JIS},
      {"Shift_JIS pairs 82 A0 and 83 65",
       "\x82\xa0\x83\x65\x82\xa2\x83\x67.txt\x82\xa4\x83\x65.txt",
       JAPANESE_SHIFT_JIS},
      {"CP866 names", kCp866Names, RUSSIAN_CP866},
      {"UTF-8 names",
       "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e/\xe3\x83\x95\xe3\x82\xa1"
       "\xe3\x82\xa4\xe3\x83\xab.txt\xd0\x94\xd0\xbe\xd0\xba.doc",
       UTF8},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Detection d = Detect(c.text);
    EXPECT_EQ(c.encoding, d.encoding) << EncodingName(d.encoding);
    EXPECT_GT(d.bytes_consumed, 0);
    EXPECT_LE(d.bytes_consumed, static_cast<int>(c.text.size()));
  }
}

TEST(CompactEncDetTest, LongUtf8TextIsUtf8) {
  // Many multi-byte sequences: Cyrillic, CJK and accented Latin letters.
  const std::string text = Repeat(
      "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xe4\xb8\x96\xe7\x95"
      "\x8c caf\xc3\xa9 na\xc3\xafve \xe3\x81\x93\xe3\x82\x93 ",
      20000);
  const Detection d = Detect(text);
  EXPECT_EQ(UTF8, d.encoding);
  EXPECT_TRUE(d.reliable);
}

// The UTF-16 strings are built with explicit lengths because their zero bytes would otherwise end
// them early.
TEST(CompactEncDetTest, ByteOrderMarksLeadTheAnswer) {
  const std::string utf8_text = Repeat("r\xc3\xa9sum\xc3\xa9 ", 600);
  const struct {
    const char* name;
    std::string text;
    Encoding encoding;
  } kCases[] = {
      {"UTF-8 mark", "\xef\xbb\xbf" + utf8_text, UTF8},
      // UTF-16 is found, and reported as 7-bit ASCII: the unzip service
      // must not take it for a code page of names.
      {"UTF-16LE mark",
       std::string("\xff\xfe", 2) + Repeat(std::string("a\0b\0", 4), 2000),
       ASCII_7BIT},
      {"UTF-16BE mark",
       std::string("\xfe\xff", 2) + Repeat(std::string("\0a\0b", 4), 2000),
       ASCII_7BIT},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encoding, Detect(c.text).encoding);
  }
}

// The first four bytes match a signature in ScoreLeadingBytes. The rest is a fixed arithmetic
// sequence, so the test sees the same spread of byte values on each run.
TEST(CompactEncDetTest, BinaryFilesAreNotTakenForText) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  for (int i = 0; i < 4000; ++i)
    png.push_back(static_cast<char>((i * 7919) >> 3));
  // Binary is reported as 7-bit ASCII, never as a code page.
  EXPECT_EQ(ASCII_7BIT, Detect(png).encoding);
}

// The first twelve rows are encodings that must be hidden, the other seven pass through unchanged.
// UTF-16 is hidden but UTF-32LE is not.
TEST(CompactEncDetTest, ReportedAnswersHideTheInternalEncodings) {
  const struct {
    Encoding found;
    Encoding reported;
  } kCases[] = {
      {UTF8UTF8, ASCII_7BIT},
      {JAPANESE_CP932, ASCII_7BIT},
      {CHINESE_BIG5_CP950, ASCII_7BIT},
      {UTF16LE, ASCII_7BIT},
      {UTF16BE, ASCII_7BIT},
      {BINARYENC, ASCII_7BIT},
      {HZ_GB_2312, ASCII_7BIT},
      {ISO_2022_KR, ASCII_7BIT},
      {ISO_2022_CN, ASCII_7BIT},
      {MSFT_CP874, ASCII_7BIT},
      {UTF7, ASCII_7BIT},
      {KDDI_SHIFT_JIS, ASCII_7BIT},
      {JAPANESE_SHIFT_JIS, JAPANESE_SHIFT_JIS},
      {RUSSIAN_CP866, RUSSIAN_CP866},
      {UTF8, UTF8},
      {UTF32LE, UTF32LE},
      {JAPANESE_JIS, JAPANESE_JIS},
      {UNKNOWN_ENCODING, UNKNOWN_ENCODING},
      {GB18030, GB18030},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.reported, MapToReportedEncoding(c.found)) << c.found;
}

// Compares all three outputs, so state carried over from one call to the next would show.
TEST(CompactEncDetTest, SameTextGivesTheSameAnswer) {
  for (const std::string& text :
       {std::string(kShiftJisNames), std::string(kCp866Names),
        Repeat("\xe9t\xe9 \xe0 la plage ", 3000)}) {
    const Detection first = Detect(text);
    const Detection second = Detect(text);
    EXPECT_EQ(first.encoding, second.encoding);
    EXPECT_EQ(first.bytes_consumed, second.bytes_consumed);
    EXPECT_EQ(first.reliable, second.reliable);
  }
}

TEST(CompactEncDetTest, NullOrNegativeLengthIsEmptyText) {
  // Starts at -1 so that the check for 0 proves the detector wrote the value. The second call
  // passes null for both outputs, which must be accepted too.
  int consumed = -1;
  bool reliable = false;
  EXPECT_EQ(ISO_8859_1, CompactEncDet::DetectEncoding(
                            nullptr, 10, nullptr, nullptr, nullptr,
                            UNKNOWN_ENCODING, kUnknownLanguage,
                            kPlainTextCorpus, true, &consumed, &reliable));
  EXPECT_EQ(0, consumed);
  EXPECT_EQ(ISO_8859_1,
            CompactEncDet::DetectEncoding(
                "abc", -3, nullptr, nullptr, nullptr, UNKNOWN_ENCODING,
                kUnknownLanguage, kPlainTextCorpus, true, nullptr, nullptr));
}

TEST(CompactEncDetTest, ScanStopsAfterTheLastScoredPair) {
  // Every byte is interesting: 48 pairs fill the set and the next ends the
  // scan, so far fewer than all the bytes are examined.
  const std::string text = Repeat(kShiftJisNames, 200000);
  const Detection d = Detect(text);
  EXPECT_EQ(JAPANESE_SHIFT_JIS, d.encoding);
  EXPECT_LT(d.bytes_consumed, 16 * 1024);
}

}  // namespace
}  // namespace text_encoding_detection
