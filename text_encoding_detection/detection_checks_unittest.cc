/*
 * Runs the detector's scoring steps on short hand-built byte strings and compares the resulting
 * score changes with exact numbers. The pair-based tests build a StateFixture, add byte pairs at
 * chosen offsets, run Check and read the change per rank from Delta; some then call
 * ApplyEndOfTextAdjustments and measure that step separately. The fixture replaces the real scan,
 * so a test decides which bytes become pairs and where the scan has got to. The last tests call
 * RobustScan, Rescan and ScoreLatinTrigrams directly, covering a relative ranking, a length limit
 * and a read at the start of the text.
 */
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "text_encoding_detection/detection_state.h"
#include "text_encoding_detection/latin_trigram_table.h"

namespace text_encoding_detection {
namespace {

// The pointer refers to the string's own buffer, so it holds only while that string lives and is
// not resized. Zero bytes inside the text are fine because callers pass the length separately.
const uint8_t* Bytes(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

// A state over `text` as the core sets it up, with the scores it starts
// from kept to compare against.
struct StateFixture {
  // The state is set up over the member `text`, not over `text_in`, which has been moved from by
  // then.
  explicit StateFixture(std::string text_in) : text(std::move(text_in)) {
    InitDetectionState(&state, Bytes(text), static_cast<int>(text.size()));
    // The snapshot has to come after InitDetectionState, because starting scores need not be 0;
    // expectations are written as changes from it.
    for (int rank = 0; rank < kNumRankedEncodings; ++rank)
      initial[rank] = state.score[rank];
  }
  int Delta(int rank) const { return state.score[rank] - initial[rank]; }
  // Appends to set 1 without sorting or checking for room, so offsets are added in text order.
  // `offset` must be below the text's length, as the byte after it is read too.
  void AddPair(int offset) {
    PairSet& set = state.sets[1];
    set.pairs[set.count++] = {static_cast<uint8_t>(text[offset]),
                              static_cast<uint8_t>(text[offset + 1]), offset};
  }
  // `scan_offset` is where the scan would stand after the last pair; the tests here pass that
  // pair's offset plus 2.
  void Check(int scan_offset) {
    CheckSpecialEncodings(&state, Bytes(text) + scan_offset);
    // Leaves `pruned` equal to `count`, the condition under which the tests go on to
    // ApplyEndOfTextAdjustments.
    state.sets[1].pruned = state.sets[1].count;
  }

  std::string text;
  DetectionState state;
  int initial[kNumRankedEncodings];
};

// Ranks missing from a case are not checked, so a change to one of them goes unnoticed. A listed
// change of 0 asserts that the rank is left alone.
TEST(ScoreLeadingBytesTest, MarksZeroPatternsAndSignatures) {
  struct Case {
    const char* name;
    std::string start;
    Encoding hint;
    std::vector<std::pair<int, int>> deltas;  // Rank, change.
  };
  // Texts with zero bytes need the explicit length, or the string would end at the first zero.
  // Sums show separate effects: four zeros cost UTF-16BE 600 for the pattern and 4800 for lacking
  // a UTF-16 start, -5400 in all. A mark or zero pattern of one byte order spares the other order
  // that second cost, which is why UTF-16LE stays at 0 for "UTF-16BE zeros".
  const Case kCases[] = {
      {"UTF-8 mark",
       "\xef\xbb\xbf"
       "a",
       UTF8,
       {{kRankUtf8, 1200},
        {kRankUtf8Utf8, 1200 - 4800},
        {kRankUtf16Be, -4800},
        {kRankUtf16Le, -9600},
        {kRankUtf32Be, -4800},
        {kRankUtf32Le, -4800},
        {kRankUtf8Utf8Second, -4800}}},
      // Not the UTF-16LE mark: UTF-32LE, and UTF-32 keeps its score.
      {"UTF-32LE mark",
       std::string("\xff\xfe\0\0", 4),
       UTF32LE,
       {{kRankUtf32Le, 1200},
        {kRankUtf32Be, 0},
        {kRankUtf16Le, -9600},
        {kRankUtf16Be, -4800},
        {kRankUtf8Utf8, -4800}}},
      {"UTF-32BE mark",
       std::string("\0\0\xfe\xff", 4),
       UTF32BE,
       {{kRankUtf32Be, 1200}, {kRankUtf32Le, 0}}},
      {"UTF-16BE mark",
       std::string("\xfe\xff\0a", 4),
       UTF16BE,
       {{kRankUtf16Be, 1800}, {kRankUtf16Le, 0}, {kRankUtf32Be, -4800}}},
      {"UTF-16LE mark",
       std::string("\xff\xfe"
                   "a\0",
                   4),
       UTF16LE,
       {{kRankUtf16Le, 1800}, {kRankUtf16Be, 0}}},
      {"UTF-32BE zeros",
       std::string("\0\0\0a", 4),
       UNKNOWN_ENCODING,
       {{kRankUtf32Be, 600}, {kRankUtf32Le, -600}, {kRankUtf16Be, -4800}}},
      {"UTF-32LE zeros",
       std::string("a\0\0\0", 4),
       UNKNOWN_ENCODING,
       {{kRankUtf32Le, 600}, {kRankUtf32Be, -600}}},
      {"UTF-16BE zeros",
       std::string("\0a\0b", 4),
       UNKNOWN_ENCODING,
       {{kRankUtf16Be, 600}, {kRankUtf16Le, 0}, {kRankUtf32Be, -4800}}},
      {"UTF-16LE zeros",
       std::string("a\0b\0", 4),
       UNKNOWN_ENCODING,
       {{kRankUtf16Le, 600}, {kRankUtf16Be, 0}}},
      {"four zeros",
       std::string("\0\0\0\0", 4),
       UNKNOWN_ENCODING,
       {{kRankUtf16Be, -600 - 4800},
        {kRankUtf16Le, -600 - 9600},
        {kRankUtf32Be, -600 - 4800},
        {kRankUtf32Le, -600 - 4800}}},
      {"two FF",
       "\xff\xff"
       "ab",
       UNKNOWN_ENCODING,
       {{kRankUtf16Be, -600 - 4800}, {kRankUtf32Be, -4800}}},
      {"PDF", "%PDF-1.7", UNKNOWN_ENCODING, {{kRankBinary, 7200}}},
      {"PNG", "\x89PNG\r\n", UNKNOWN_ENCODING, {{kRankBinary, 7200}}},
      {"zip", "PK\x03\x04", UNKNOWN_ENCODING, {{kRankBinary, 7200}}},
      {"ELF",
       "\x7f"
       "ELF",
       UNKNOWN_ENCODING,
       {{kRankBinary, 7200}}},
      {"zlib",
       "\x78\xda"
       "ab",
       UNKNOWN_ENCODING,
       {{kRankBinary, 7200}}},
      {"cSW signature", "cSW\x20", UNKNOWN_ENCODING, {{kRankBinary, 7200}}},
      {"cSW with a version", "fSW\x21", UNKNOWN_ENCODING, {{kRankBinary, 0}}},
      {"HWP in full",
       "HWP Document File V5",
       UNKNOWN_ENCODING,
       {{kRankBinary, 7200}}},
      {"HWP start only", "HWP notes", UNKNOWN_ENCODING, {{kRankBinary, 2400}}},
      {"PDS in full",
       "PDS_VERSION_ID = PDS3",
       UNKNOWN_ENCODING,
       {{kRankBinary, 7200}}},
      {"PDS start only", "PDS_x", UNKNOWN_ENCODING, {{kRankBinary, 2400}}},
      {"plain text",
       "text",
       UNKNOWN_ENCODING,
       {{kRankBinary, 0},
        {kRankUtf8, 0},
        {kRankUtf8Utf8, -4800},
        {kRankUtf8Utf8Second, -4800},
        {kRankUtf16Le, -9600}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StateFixture f(c.start);
    ScoreLeadingBytes(&f.state, Bytes(f.text), static_cast<int>(f.text.size()));
    // Only byte order marks set the hint; zero patterns and file signatures change scores but
    // leave it unknown.
    EXPECT_EQ(c.hint, f.state.bom_hint);
    for (const auto& [rank, delta] : c.deltas)
      EXPECT_EQ(delta, f.Delta(rank)) << "rank " << rank;
  }
}

// The same three bytes followed by one more set the UTF-8 hint in the table above, so it is the
// length, not the content, that stops the scoring here.
TEST(ScoreLeadingBytesTest, ShorterThanFourBytesChangesNothing) {
  StateFixture f("\xef\xbb\xbf");
  ScoreLeadingBytes(&f.state, Bytes(f.text), 3);
  EXPECT_EQ(UNKNOWN_ENCODING, f.state.bom_hint);
  for (int rank = 0; rank < kNumRankedEncodings; ++rank)
    EXPECT_EQ(0, f.Delta(rank)) << rank;
}

TEST(CheckSpecialEncodingsTest, Utf8SequencesScoreByLength) {
  {
    // The second pair starts where the first ends, so the open sequence E4 B8 carries over and AD
    // completes it. Three bytes earn 360, and the space brings the state back to 0.
    SCOPED_TRACE("contiguous E4 B8 and AD 20: one 3-byte sequence");
    StateFixture f("\xe4\xb8\xad x");
    f.AddPair(0);
    f.AddPair(2);
    f.Check(4);
    EXPECT_EQ(360, f.Delta(kRankUtf8));
    EXPECT_EQ(1, f.state.utf8_total);
    EXPECT_EQ(0, f.state.utf8_state);
  }
  {
    // DF 92 has the shape of a 2-byte UTF-8 sequence, yet standing alone it must cost UTF-8 120
    // and favour the Latin ranks.
    SCOPED_TRACE("lone DF 92 before ASCII counts as a Latin pair");
    StateFixture f("\xdf\x92 ab");
    f.AddPair(0);
    f.Check(2);
    EXPECT_EQ(120, f.Delta(kRankLatin1));
    EXPECT_EQ(120, f.Delta(kRankCp1252));
    EXPECT_EQ(-120, f.Delta(kRankUtf8));
  }
  {
    // The pairs lie at 0 and 7, so nothing carries over between them; both sequences count, 2 *
    // 240 = 480.
    SCOPED_TRACE("two 2-byte sequences apart");
    StateFixture f("\xc3\xa9 and \xc3\xa8");
    f.AddPair(0);
    f.AddPair(7);
    f.Check(9);
    EXPECT_EQ(480, f.Delta(kRankUtf8));
  }
  {
    SCOPED_TRACE("an error: a lead byte before ASCII");
    StateFixture f("\xc3 x \xc3 y");
    f.AddPair(0);
    f.AddPair(4);
    f.Check(6);
    EXPECT_EQ(-240, f.Delta(kRankUtf8));
  }
}

TEST(CheckSpecialEncodingsTest, UnfinishedUtf8SequenceCostsAtTheEnd) {
  // E4 announces three bytes but the text stops after B8, which leaves a non-zero state for the
  // end-of-text step to find.
  StateFixture f(std::string("\xc3\xa9 ab \xe4\xb8", 8));
  f.AddPair(0);
  f.AddPair(6);
  f.Check(8);
  EXPECT_EQ(3, f.state.utf8_state);
  // Taken after Check, so the difference below holds the end-of-text cost alone.
  const int before = f.state.score[kRankUtf8];
  ApplyEndOfTextAdjustments(&f.state);
  EXPECT_EQ(-120, f.state.score[kRankUtf8] - before);
}

TEST(CheckSpecialEncodingsTest, NoUtf8SequenceAtAllCostsUtf8AtTheEnd) {
  // E9 needs two continuation bytes and gets a letter or a space instead, so no sequence is ever
  // completed.
  StateFixture f("\xe9t\xe9 abc");
  f.AddPair(0);
  f.AddPair(2);
  f.Check(4);
  const int utf8 = f.state.score[kRankUtf8];
  const int utf8utf8 = f.state.score[kRankUtf8Utf8];
  ApplyEndOfTextAdjustments(&f.state);
  EXPECT_EQ(-4800, f.state.score[kRankUtf8] - utf8);
  EXPECT_EQ(-9600, f.state.score[kRankUtf8Utf8] - utf8utf8);
}

TEST(CheckSpecialEncodingsTest, DoubleUtf8SequencesScoreForDoubleUtf8) {
  // "é" encoded twice: C3 83 C2 A9, then "è": C3 83 C2 A8.
  StateFixture f("\xc3\x83\xc2\xa9\xc3\x83\xc2\xa8 ");
  // The pairs touch, so each group of four bytes can be seen as one doubly encoded letter.
  for (int offset : {0, 2, 4, 6})
    f.AddPair(offset);
  f.Check(8);
  EXPECT_EQ(2, f.state.utf8utf8_total);
  // Four valid 2-byte UTF-8 sequences, and two double ones.
  EXPECT_EQ(4 * 240, f.Delta(kRankUtf8));
  // Double UTF-8 collects the plain UTF-8 gain as well: 960 for four sequences plus 480 for two
  // double ones, 1440 in all.
  EXPECT_EQ(4 * 240 + 2 * 240, f.Delta(kRankUtf8Utf8));
}

TEST(CheckSpecialEncodingsTest, Iso2022EscapesAndShifts) {
  {
    // The high byte costs all three ranks 600. ISO-2022-JP also gains 60 for the escape back, so
    // it ends at -540.
    SCOPED_TRACE("ESC ( after ESC $, then a high byte");
    StateFixture f(
        "\x1b$B\x1b(B\x85"
        "A");
    f.AddPair(0);
    f.AddPair(3);
    f.AddPair(6);
    f.Check(8);
    EXPECT_EQ(2, f.state.iso2022_state);
    EXPECT_EQ(60 - 600, f.Delta(kRankIso2022Jp));
    EXPECT_EQ(-600, f.Delta(kRankIso2022Kr));
    EXPECT_EQ(-600, f.Delta(kRankIso2022Cn));
  }
  {
    // Korean and Chinese lose 2400 where Japanese loses 600, so a stray shift out weighs more
    // against the two that use shifts.
    SCOPED_TRACE("shift out with nothing designated");
    StateFixture f(
        "\x0e"
        "ab");
    f.AddPair(0);
    f.Check(2);
    EXPECT_EQ(1, f.state.iso2022_state);
    EXPECT_EQ(-600, f.Delta(kRankIso2022Jp));
    EXPECT_EQ(-2400, f.Delta(kRankIso2022Kr));
    EXPECT_EQ(-2400, f.Delta(kRankIso2022Cn));
  }
  {
    // The designation is in place before the shift out, so Korean gains instead of losing.
    // Japanese pays 600 for each of the two shifts.
    SCOPED_TRACE("shift in after shift out in a designation");
    StateFixture f(
        "\x1b$)C\x0e"
        "a\x0f"
        "b");
    f.AddPair(0);
    f.AddPair(4);
    f.AddPair(6);
    f.Check(8);
    EXPECT_EQ(2, f.state.iso2022_state);
    EXPECT_EQ(60, f.Delta(kRankIso2022Kr));
    EXPECT_EQ(-1200, f.Delta(kRankIso2022Jp));
  }
  {
    SCOPED_TRACE("no escape at all keeps the ISO-2022 ranks at most 0");
    StateFixture f(
        "\x01"
        "ab");
    // Starting from a high score shows that Check pulls it down to 0; from a low one the cap could
    // not be seen.
    f.state.score[kRankIso2022Jp] = 5000;
    f.AddPair(0);
    f.Check(2);
    EXPECT_EQ(0, f.state.iso2022_state);
    EXPECT_EQ(0, f.state.score[kRankIso2022Jp]);
  }
}

TEST(CheckSpecialEncodingsTest, Iso2022DesignationDecidesAtTheEnd) {
  // The pair holds only 1B 24, so the bytes that tell the cases apart must come from the text
  // behind it. An unknown final byte such as Z changes nothing, while a cut-off designation costs
  // all three ranks.
  const struct {
    const char* text;
    int jp, kr, cn;
  } kCases[] = {
      {"\x1b$B"
       "xx",
       600, -600, -600},
      {"\x1b$@"
       "xx",
       600, -600, -600},
      {"\x1b$)C"
       "x",
       -600, 600, -600},
      {"\x1b$)A"
       "x",
       -600, -600, 600},
      {"\x1b$)G"
       "x",
       -600, -600, 600},
      {"\x1b$)Z"
       "x",
       0, 0, 0},
      {"\x1b$", -600, -600, -600},  // The designation is cut off.
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    StateFixture f(c.text);
    f.AddPair(0);
    // Check is skipped, so the changes come from the end-of-text step alone; `pruned` is set by
    // hand to the value Check would leave.
    f.state.sets[1].pruned = 1;
    ApplyEndOfTextAdjustments(&f.state);
    EXPECT_EQ(c.jp, f.Delta(kRankIso2022Jp));
    EXPECT_EQ(c.kr, f.Delta(kRankIso2022Kr));
    EXPECT_EQ(c.cn, f.Delta(kRankIso2022Cn));
  }
}

TEST(CheckSpecialEncodingsTest, ZeroPairsAndBinaryQuadrants) {
  {
    // At 0 mod 4 two zeros are the upper half of a big-endian UTF-32 character, so UTF-32BE gains
    // and the others lose.
    SCOPED_TRACE("00 00 at an offset that is 0 mod 4");
    StateFixture f(std::string("\0\0ab", 4));
    f.AddPair(0);
    f.Check(2);
    EXPECT_EQ(-600, f.Delta(kRankUtf16Be));
    EXPECT_EQ(-600, f.Delta(kRankUtf16Le));
    EXPECT_EQ(-600, f.Delta(kRankUtf32Le));
    EXPECT_EQ(60, f.Delta(kRankUtf32Be));
  }
  {
    // One byte further on, the zeros fit the upper bytes of a little-endian character, and the two
    // UTF-32 ranks swap roles.
    SCOPED_TRACE("00 00 at an offset that is 1 mod 4");
    StateFixture f(std::string("a\0\0b", 4));
    f.AddPair(1);
    f.Check(3);
    EXPECT_EQ(-600, f.Delta(kRankUtf32Be));
    EXPECT_EQ(60, f.Delta(kRankUtf32Le));
  }
  {
    SCOPED_TRACE("00 and a printable byte at an odd offset move back");
    StateFixture f(std::string("a\0b\0", 4));
    f.AddPair(1);
    f.Check(3);
    // Check rewrites the stored pair, so code that runs after it must not expect the offset that
    // was added.
    EXPECT_EQ(0, f.state.sets[1].pairs[0].offset);
  }
  {
    // The pairs are 01 01, 01 81, 81 01 and 81 81, one for each combination of high bits; each
    // sets its own bit, giving the mask 0xF.
    SCOPED_TRACE("all four quadrants of high and low bytes");
    StateFixture f(std::string("\x01\x01\x01\x81\x81\x01\x81\x81", 8));
    for (int offset : {0, 2, 4, 6})
      f.AddPair(offset);
    f.Check(8);
    EXPECT_EQ(4, f.state.binary_quadrant_count);
    EXPECT_EQ(0xFu, f.state.binary_quadrants_seen);
    EXPECT_EQ(1200, f.Delta(kRankBinary));
  }
  {
    SCOPED_TRACE("more than ten buckets");
    std::string text;
    for (int a = 0; a < 8; ++a) {
      for (int b = 0; b < 2; ++b) {
        // Varies the top three bits of the first byte and bit 6 of the second, for 8 * 2 = 16
        // distinct pairs; a = 3, b = 1 gives 61 C1. The second byte always has its high bit set,
        // so just two quadrants occur.
        text.push_back(static_cast<char>(a << 5 | 1));
        text.push_back(static_cast<char>(b << 6 | 0x81));
      }
    }
    StateFixture f(text);
    for (int offset = 0; offset < static_cast<int>(text.size()); offset += 2)
      f.AddPair(offset);
    f.Check(static_cast<int>(text.size()));
    EXPECT_EQ(16, f.state.binary_bucket_count);
    // Buckets 11 to 16 score each; two quadrants and dense pairs add 60.
    EXPECT_EQ(2, f.state.binary_quadrant_count);
    EXPECT_EQ(6 * 2400 + 60, f.Delta(kRankBinary));
  }
}

TEST(CheckSpecialEncodingsTest, EucJpThreeByteSequences) {
  // The pairs cut across the sequence: 8F A1, then A1 with the letter a. The three-byte flag must
  // survive from the first pair to the second and be cleared by the end.
  StateFixture f(
      "\x8f\xa1\xa1"
      "a\xa4\xa2");
  f.AddPair(0);
  f.AddPair(2);
  f.AddPair(4);
  f.Check(6);
  // 8F opens a three-byte sequence; the pair after it gains.
  EXPECT_EQ(120, f.Delta(kRankEucJp));
  EXPECT_FALSE(f.state.eucjp_in_three_byte);
}

TEST(RobustScanTest, TextWithoutHighBytesScoresNothing) {
  const std::string text(5000, 'a');
  const int ranks[] = {kRankShiftJis, kRankUtf8, kRankLatin1};
  int scores[3] = {};
  RobustScan(Bytes(text), static_cast<int>(text.size()), ranks, 3, scores);
  EXPECT_EQ(0, scores[0]);
  EXPECT_EQ(0, scores[1]);
  EXPECT_EQ(0, scores[2]);
}

TEST(RobustScanTest, ScoresFavourTheTextsEncoding) {
  std::string text;
  // Adds seven two-byte Shift-JIS characters and a space, 15 bytes a time, until the text has
  // 4005. Some second bytes are below 0x80, as Shift-JIS allows.
  while (text.size() < 4000)
    text += "\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x83\x74\x83\x40\x83\x43 ";
  const int ranks[] = {kRankShiftJis, kRankLatin1};
  int scores[2] = {};
  RobustScan(Bytes(text), static_cast<int>(text.size()), ranks, 2, scores);
  // Compares the two scores rather than exact values, which would tie the test to the detector's
  // tables.
  EXPECT_GT(scores[0], scores[1]);
}

TEST(RescanTest, FewerThan801BytesAfterTheScanAreNotRescanned) {
  for (int rest : {800, 801}) {
    SCOPED_TRACE(rest);
    // What follows the scanned part is plain ASCII, which a rescan finds
    // reliable; without a rescan the reliability passed in stays.
    StateFixture f(std::string(100, 'x') + std::string(rest, 'a'));
    f.state.second_rank = kRankLatin1;
    bool reliable = false;
    const Encoding result =
        Rescan(&f.state, RUSSIAN_KOI8_R, false, Bytes(f.text) + 100, &reliable);
    EXPECT_EQ(RUSSIAN_KOI8_R, result);
    EXPECT_EQ(rest >= 801, reliable);
  }
}

// A pair at the very start of the text has no byte before it. The trigram
// test must take that byte as 0 and never read the byte in front of the
// text, which here would make the pair look Central European.
TEST(LatinTrigramTest, PairAtTheStartReadsNoByteBeforeTheText) {
  int found_before = -1, found_a = -1, found_b = -1;
  // Searches for a trigram whose value is 2 or 3 with a real byte before it but not with 0.
  // `before` starts at 1 because 0 is what it is compared against; the break leaves the innermost
  // loop, and the outer conditions end the rest.
  for (int before = 1; before < 0x100 && found_before < 0; ++before) {
    for (int a = 0x80; a < 0x100 && found_before < 0; ++a) {
      for (int b = 0; b < 0x100; ++b) {
        const int with = LatinTrigramValue(before, a, b);
        const int without = LatinTrigramValue(0, a, b);
        if ((with == 2 || with == 3) && without != 2 && without != 3) {
          found_before = before;
          found_a = a;
          found_b = b;
          break;
        }
      }
    }
  }
  // Without a match the indexes stay -1 and would be cast to the byte FF, so the test has to stop
  // here.
  ASSERT_GE(found_before, 0) << "no trigram depends on the byte before";
  // The byte found goes in front of the text but inside the buffer, so a read one byte too early
  // shows up as a wrong result instead of undefined behaviour.
  std::string buffer(1, static_cast<char>(found_before));
  buffer.push_back(static_cast<char>(found_a));
  buffer.push_back(static_cast<char>(found_b));
  buffer.append(61, 'x');
  DetectionState state;
  // Taken after the last append, since growing the string may move its buffer.
  const uint8_t* text = Bytes(buffer) + 1;
  InitDetectionState(&state, text, static_cast<int>(buffer.size()) - 1);
  const int latin2_before = state.score[kRankLatin2];
  const BytePair pair{static_cast<uint8_t>(found_a),
                      static_cast<uint8_t>(found_b), 0};
  // Not the batch's first pair: only a Central European or Baltic trigram
  // starts the block scan.
  ScoreLatinTrigrams(&state, pair, 1);
  // A mark still at 0 means no block was scanned: the byte before was taken as 0.
  EXPECT_EQ(0, state.trigram_high_water);
  EXPECT_EQ(latin2_before, state.score[kRankLatin2]);
  // The batch's first pair always scans its block.
  ScoreLatinTrigrams(&state, pair, 0);
  // The text has 63 bytes, yet the mark stops at 32, the end of the block that holds offset 0.
  EXPECT_EQ(32, state.trigram_high_water);
}

}  // namespace
}  // namespace text_encoding_detection
