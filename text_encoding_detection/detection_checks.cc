// The detector's steps that do not come from bigram statistics: leading
// bytes, structural checks, Latin trigrams, end-of-text adjustments and the
// correction passes.
#include <stddef.h>
#include <string.h>

#include <algorithm>

#include "text_encoding_detection/detection_state.h"
#include "text_encoding_detection/encoding_prob_table.h"
#include "text_encoding_detection/latin_trigram_table.h"

namespace text_encoding_detection {

namespace {

// Tab, line feed and carriage return count as text here; 0x7F and the other control bytes, form
// feed included, do not.
bool IsPrintable(uint8_t byte) {
  return (byte >= 0x20 && byte <= 0x7E) || byte == '\t' || byte == '\n' ||
         byte == '\r';
}

// The length is tested before the comparison, so a text shorter than the prefix gives false
// without a read past its end.
bool StartsWith(const uint8_t* text, int length, const char* prefix) {
  const size_t n = strlen(prefix);
  return static_cast<size_t>(length) >= n && memcmp(text, prefix, n) == 0;
}

// Scores are indexed by rank but flags by encoding, hence the step through kRankedEncodings. Only
// ranks still in the candidate list are touched.
void AddToFlagged(DetectionState* state, uint32_t flag, int points) {
  for (int i = 0; i < state->candidate_count; ++i) {
    const int rank = state->candidates[i];
    if (EncodingFlags[kRankedEncodings[rank].encoding] & flag)
      state->score[rank] += points;
  }
}

// Unlike AddToFlagged, changes these five ranks whether or not they are still candidates.
void AddToUtf16And32AndBinary(DetectionState* state, int points) {
  for (int rank :
       {kRankBinary, kRankUtf32Be, kRankUtf32Le, kRankUtf16Be, kRankUtf16Le})
    state->score[rank] += points;
}

// UTF-8: by state and high nibble, the class (0 nothing, 1 error, 2-4 a
// completed sequence of that length) and the next state.
constexpr uint8_t kUtf8Class[8][16] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0},
    {1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 1, 1, 1, 3, 3, 3, 3, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 1, 1, 1, 4, 4, 4, 4, 1, 1, 1, 1},
    {0, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1},
};
// State 0 lies between characters; 1, 2 to 3, and 4 to 6 await the continuation bytes of two-,
// three- and four-byte sequences; 7 follows an error and lasts until a byte below 0x10 or from
// 0x20 to 0x7F. E3 83 95 has the high nibbles E, 8, 9 and runs through states 0, 2, 3, 0, its last
// byte giving class 3.
constexpr uint8_t kUtf8Next[8][16] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 7, 7, 7, 7, 1, 1, 2, 4},
    {0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 7, 7, 7},
    {0, 7, 0, 0, 0, 0, 0, 0, 3, 3, 3, 3, 7, 7, 7, 7},
    {0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 7, 7, 7},
    {0, 7, 0, 0, 0, 0, 0, 0, 5, 5, 5, 5, 7, 7, 7, 7},
    {0, 7, 0, 0, 0, 0, 0, 0, 6, 6, 6, 6, 7, 7, 7, 7},
    {0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 7, 7, 7},
    {0, 7, 0, 0, 0, 0, 0, 0, 7, 7, 7, 7, 7, 7, 7, 7},
};

// Double UTF-8: by state and class j = 4 x group + ((following byte >> 4)
// AND 3).
constexpr uint8_t kUtf8Utf8Class[8][16] = {
    {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0},
    {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0},
    {1, 1, 1, 1, 3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1},
    {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1},
    {1, 1, 1, 1, 4, 4, 4, 4, 4, 4, 4, 4, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 1, 1, 1, 3, 3, 3, 3, 1, 1, 1, 1},
};
// A step usually takes two bytes, one outer character that stands for one inner byte. An e with
// acute accent, C3 A9, becomes C3 83 C2 A9 when encoded twice: C3 83 is j = 12 and leads to state
// 2, then C2 A9 is j = 10, which gives class 2 and returns to state 0.
constexpr uint8_t kUtf8Utf8Next[8][16] = {
    {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 5},
    {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 5},
    {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1},
    {1, 1, 1, 1, 4, 4, 4, 4, 7, 7, 7, 7, 1, 1, 1, 1},
    {4, 4, 4, 4, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 1, 1, 1, 6, 6, 6, 6, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 1, 1, 1, 7, 7, 7, 7, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1},
};

// C3 leads U+00C0 to U+00FF, which stand for inner lead bytes. C2, C5, C6, CB and E2 lead
// characters that stand for inner continuation bytes, the last four through Windows-1252's
// characters at 0x80 to 0x9F. E2 has its own group because it starts a three-byte character.
int Utf8Utf8Group(uint8_t byte) {
  switch (byte) {
    case 0xC3:
      return 3;
    case 0xC2:
    case 0xC5:
    case 0xC6:
    case 0xCB:
      return 2;
    case 0xE2:
      return 1;
    default:
      return 0;
  }
}

// A three-byte E2 character in the place of an inner continuation byte makes the next character
// start one byte later than steps of two expect, so reading moves to the other half of the pairs.
bool Utf8Utf8PhaseFlips(int state, int j) {
  return state >= 2 && state <= 4 && j >= 4 && j <= 7;
}

// The class depends on the old state, so the count must come before the state is replaced.
void FeedUtf8(DetectionState* state, int nibble) {
  ++state->utf8_counts[kUtf8Class[state->utf8_state][nibble]];
  state->utf8_state = kUtf8Next[state->utf8_state][nibble];
}

void FeedUtf8Utf8(DetectionState* state, int j) {
  const int s = state->utf8utf8_state;
  ++state->utf8utf8_counts[kUtf8Utf8Class[s][j]];
  if (Utf8Utf8PhaseFlips(s, j))
    state->utf8utf8_phase ^= 1;
  state->utf8utf8_state = kUtf8Utf8Next[s][j];
}

// Pair i - 1 may lie before set.pruned, already handled by an earlier call; comparing with it lets
// a sequence run on from one batch to the next. Pair 0 has no predecessor and counts as a break.
bool FollowsDirectly(const PairSet& set, int i) {
  return i > 0 && set.pairs[i].offset == set.pairs[i - 1].offset + 2;
}

// Feeds only the pairs from set.pruned on. utf8_state is kept between calls, so a sequence split
// across two batches is completed in the second.
void CheckUtf8(DetectionState* state) {
  PairSet& set = state->sets[1];
  int k = 0;
  for (int i = set.pruned; i < set.count; ++i) {
    const BytePair& pair = set.pairs[i];
    if (!FollowsDirectly(set, i)) {
      // The bytes in between were below 0x80: as if a space came first.
      FeedUtf8(state, 2);
    }
    FeedUtf8(state, pair.first >> 4);
    FeedUtf8(state, pair.second >> 4);
    // Valid two-byte sequences that are far likelier Latin-1 letter pairs.
    if ((pair.first == 0xC9 && pair.second == 0xAE) ||
        (pair.first == 0xDF &&
         (pair.second == 0x92 || pair.second == 0x93 || pair.second == 0xAB))) {
      ++k;
    }
  }
  int* counts = state->utf8_counts;
  if (k > 0) {
    state->score[kRankLatin1] += 120 * k;
    state->score[kRankCp1252] += 120 * k;
  }
  // A completed sequence earns 120 points per byte and an error costs 120. Each pair counted in k
  // takes back 360, so a lone C9 AE nets 240 - 360 = -120 here, while Latin-1 and Windows-1252
  // gain 120 each.
  const int s = 240 * counts[2] + 360 * (counts[3] - k) + 480 * counts[4] -
                120 * counts[1];
  state->score[kRankUtf8] += s;
  // Double UTF-8 is valid UTF-8 as well, so it shares these points; CheckUtf8Utf8 adds more on
  // top.
  state->score[kRankUtf8Utf8] += s;
  state->utf8_total += counts[2] + counts[3] + counts[4];
  // The counts are scored once per batch and must start anew, or old sequences would be paid
  // again. The running total is what ApplyEndOfTextAdjustments reads.
  for (int c = 0; c < 5; ++c)
    counts[c] = 0;
}

// Pays for completed sequences only; errors are not charged here. In phase 0 a step is one pair,
// in phase 1 it is the second byte of a pair and the first byte of the next.
void CheckUtf8Utf8(DetectionState* state) {
  PairSet& set = state->sets[1];
  for (int i = set.pruned; i < set.count; ++i) {
    if (!FollowsDirectly(set, i)) {
      FeedUtf8Utf8(state, 2);
      // After a gap the pairs start afresh, so a shift left over from the previous run no longer
      // applies.
      state->utf8utf8_phase = 0;
    }
    const BytePair& pair = set.pairs[i];
    uint8_t lead, following;
    if (state->utf8utf8_phase == 0) {
      lead = pair.first;
      following = pair.second;
    } else {
      // The step straddles this pair and the next one, when it follows.
      if (i + 1 >= set.count || !FollowsDirectly(set, i + 1))
        continue;
      // With the pairs (x, C3) and (83, y) the step is C3 83.
      lead = pair.second;
      following = set.pairs[i + 1].first;
    }
    FeedUtf8Utf8(state, 4 * Utf8Utf8Group(lead) + ((following >> 4) & 3));
  }
  int* counts = state->utf8utf8_counts;
  const int completed = counts[2] + counts[3] + counts[4];
  state->score[kRankUtf8Utf8] += 240 * completed;
  state->utf8utf8_total += completed;
  for (int c = 1; c < 5; ++c)
    counts[c] = 0;
}

void PenaliseIso2022(DetectionState* state, int points) {
  state->score[kRankIso2022Jp] -= points;
  state->score[kRankIso2022Cn] -= points;
  state->score[kRankIso2022Kr] -= points;
}

// iso2022_state is 0 before any escape or shift, 1 after an unexpected one, 2 in single-byte text
// and 3 in two-byte text. ESC $ B followed later by ESC ( B goes 0, 3, 2 and earns ISO-2022-JP 60
// points. The three encodings are 7-bit, so a pair led by a byte from 0x80 counts against them
// all.
void CheckIso2022(DetectionState* state) {
  PairSet& set = state->sets[1];
  int& iso = state->iso2022_state;
  for (int i = set.pruned; i < set.count; ++i) {
    const uint8_t a = set.pairs[i].first;
    const uint8_t b = set.pairs[i].second;
    if (a == 0x0E) {  // Shift out.
      // ISO-2022-JP changes character sets by escape sequences alone, so either shift code counts
      // against it.
      state->score[kRankIso2022Jp] -= 600;
      if (iso == 0) {
        // The Korean and Chinese forms have to designate a character set by an escape before the
        // first shift, so a shift in state 0 weighs heavily against them.
        state->score[kRankIso2022Cn] -= 2400;
        state->score[kRankIso2022Kr] -= 2400;
        iso = 1;
      } else {
        iso = 3;
      }
    } else if (a == 0x0F) {  // Shift in.
      state->score[kRankIso2022Jp] -= 600;
      if (iso == 0) {
        state->score[kRankIso2022Cn] -= 2400;
        state->score[kRankIso2022Kr] -= 2400;
        iso = 1;
      } else {
        // Returning from two-byte text is worth 60 points; a shift in while already in single-byte
        // text costs 60.
        const int points = iso == 3 ? 60 : iso == 2 ? -60 : 0;
        state->score[kRankIso2022Cn] += points;
        state->score[kRankIso2022Kr] += points;
        iso = 2;
      }
    } else if (a == 0x1B) {
      if (b == '(') {
        state->score[kRankIso2022Jp] += iso == 3 ? 60 : iso == 2 ? -60 : 0;
        iso = 2;
      } else if (b == '$') {
        iso = 3;
      } else {
        PenaliseIso2022(state, 600);
        iso = 1;
      }
    } else if (a >= 0x80 ||
               (a < 0x20 && a != '\t' && a != '\n' && a != '\f' && a != '\r')) {
      PenaliseIso2022(state, 600);
    }
  }
  // With no escape or shift so far, none of the three may keep a positive score: 300 becomes 0,
  // while -900 stays.
  if (iso == 0) {
    for (int rank : {kRankIso2022Jp, kRankIso2022Kr, kRankIso2022Cn})
      state->score[rank] = std::min(state->score[rank], 0);
  }
}

// 0x8F leads a three-byte character, which puts the following pairs out of step with the
// characters until another 0x8F or an ASCII byte. The bonus is tested before the pair's own bytes,
// so with 8F B0 followed by A1 A4 it is the second pair that earns 120.
void CheckEucJp(DetectionState* state) {
  PairSet& set = state->sets[1];
  for (int i = set.pruned; i < set.count; ++i) {
    if (state->eucjp_in_three_byte)
      state->score[kRankEucJp] += 120;
    for (uint8_t byte : {set.pairs[i].first, set.pairs[i].second}) {
      if (byte < 0x80)
        state->eucjp_in_three_byte = false;
      else if (byte == 0x8F)
        state->eucjp_in_three_byte = !state->eucjp_in_three_byte;
    }
  }
}

// Measures how widely the pairs spread over the byte values. The pair 89 50 falls in quadrant 1 *
// 2 + 0 = 2 of 4 and bucket 4 * 4 + 1 = 17 of 32; a repeated quadrant or bucket adds nothing.
void CheckBinary(DetectionState* state, const BytePair& pair) {
  const int quadrant = (pair.first >> 7) * 2 + (pair.second >> 7);
  if (!(state->binary_quadrants_seen & (1u << quadrant))) {
    state->binary_quadrants_seen |= 1u << quadrant;
    if (++state->binary_quadrant_count == 4)
      state->score[kRankBinary] += 1200;
  }
  const int bucket = (pair.first >> 5) * 4 + (pair.second >> 6);
  if (!(state->binary_buckets_seen & (1u << bucket))) {
    state->binary_buckets_seen |= 1u << bucket;
    // Each new bucket from the eleventh on pays again, unlike the quadrants, which pay once when
    // the fourth is seen.
    if (++state->binary_bucket_count > 10)
      state->score[kRankBinary] += 2400;
  }
}

}  // namespace

// The order of the branches matters. FF FE 00 00 must be tested before FF FE, and a printable byte
// with three zeros before one with a single zero, or UTF-32LE would be taken for UTF-16LE.
void ScoreLeadingBytes(DetectionState* state, const uint8_t* text, int length) {
  // Four bytes are read below. A shorter text leaves with its scores untouched, without the
  // penalties at the end either.
  if (length < 4)
    return;
  int* score = state->score;
  const uint8_t b0 = text[0], b1 = text[1], b2 = text[2], b3 = text[3];
  if (b0 == 0xEF && b1 == 0xBB && b2 == 0xBF) {
    // The hint is kept apart from the scores because Rescan later treats it as the declared
    // encoding.
    state->bom_hint = UTF8;
    score[kRankUtf8] += 1200;
    score[kRankUtf8Utf8] += 1200;
  } else if (b0 == 0x00 && b1 == 0x00 && b2 == 0xFE && b3 == 0xFF) {
    state->bom_hint = UTF32BE;
    score[kRankUtf32Be] += 1200;
  } else if (b0 == 0xFF && b1 == 0xFE && b2 == 0x00 && b3 == 0x00) {
    state->bom_hint = UTF32LE;
    score[kRankUtf32Le] += 1200;
  } else if (b0 == 0xFE && b1 == 0xFF) {
    state->bom_hint = UTF16BE;
    score[kRankUtf16Be] += 1800;
  } else if (b0 == 0xFF && b1 == 0xFE) {
    state->bom_hint = UTF16LE;
    score[kRankUtf16Le] += 1800;
  } else if (b0 == 0x00 && b1 == 0x00 && b2 == 0x00 && IsPrintable(b3)) {
    // A guess from zero bytes earns half of what a UTF-32 mark does, and counts against the other
    // byte order.
    score[kRankUtf32Be] += 600;
    score[kRankUtf32Le] -= 600;
  } else if (IsPrintable(b0) && b1 == 0x00 && b2 == 0x00 && b3 == 0x00) {
    score[kRankUtf32Le] += 600;
    score[kRankUtf32Be] -= 600;
  } else if (b0 == 0x00 && IsPrintable(b1)) {
    score[kRankUtf16Be] += 600;
  } else if (IsPrintable(b0) && b1 == 0x00) {
    score[kRankUtf16Le] += 600;
  } else if ((b0 == 0x00 && b1 == 0x00 && b2 == 0x00 && b3 == 0x00) ||
             (b0 == 0xFF && b1 == 0xFF && b2 == 0xFF && b3 == 0xFF)) {
    for (int rank : {kRankUtf32Be, kRankUtf32Le, kRankUtf16Be, kRankUtf16Le})
      score[rank] -= 600;
  } else if ((b0 == 0xFF && b1 == 0xFF) || (b0 == 0x00 && b1 == 0x00)) {
    score[kRankUtf16Be] -= 600;
    score[kRankUtf16Le] -= 600;
  } else {
    struct Signature {
      uint8_t bytes[4];
      int size;
    };
    static constexpr Signature kSignatures[] = {
        {{0xFF, 0xD8, 0xFF}, 3},       {{0x89, 0x50, 0x4E, 0x47}, 4},
        {{0x47, 0x49, 0x46, 0x38}, 4}, {{0x50, 0x4B, 0x03, 0x04}, 4},
        {{0x1F, 0x8B, 0x08}, 3},       {{0x78, 0xDA}, 2},
        {{0x25, 0x50, 0x44, 0x46}, 4}, {{0x01, 0x66, 0x63, 0x70}, 4},
        {{0x2A, 0x00, 0x4D, 0x4D}, 4}, {{0x38, 0x42, 0x50, 0x53}, 4},
        {{0x43, 0x43, 0x53, 0x44}, 4}, {{0x4D, 0x4D, 0x00, 0x2A}, 4},
        {{0x53, 0x49, 0x4D, 0x50}, 4}, {{0x7F, 0x45, 0x4C, 0x46}, 4},
    };
    bool matched = false;
    for (const Signature& signature : kSignatures)
      matched = matched || memcmp(text, signature.bytes, signature.size) == 0;
    // "cSW" or "fSW" and a byte whose low five bits are clear.
    if ((b0 == 0x63 || b0 == 0x66) && b1 == 0x53 && b2 == 0x57 &&
        (b3 & 0x1F) == 0) {
      matched = true;
    }
    if (matched) {
      score[kRankBinary] += 7200;
    } else if (b0 == 0x48 && b1 == 0x57 && b2 == 0x50 && b3 == 0x20) {
      const bool full = StartsWith(text, length, "HWP Document File V") ||
                        StartsWith(text, length, "HWP.Document.File.V");
      score[kRankBinary] += full ? 7200 : 2400;
    } else if (b0 == 0x50 && b1 == 0x44 && b2 == 0x53 && b3 == 0x5F) {
      // The four bytes alone could also open ordinary text, so they earn a third of what the full
      // name does.
      score[kRankBinary] +=
          StartsWith(text, length, "PDS_VERSION_ID") ? 7200 : 2400;
    }
  }
  // With no positive sign for either byte order both are pushed far down; a positive score for one
  // spares both.
  if (score[kRankUtf16Be] <= 0 && score[kRankUtf16Le] <= 0) {
    score[kRankUtf16Be] -= 4800;
    score[kRankUtf16Le] -= 9600;
  }
  if (score[kRankUtf32Be] <= 0 && score[kRankUtf32Le] <= 0) {
    score[kRankUtf32Be] -= 4800;
    score[kRankUtf32Le] -= 4800;
  }
  // Double UTF-8 starts in debt and has to earn its place: 4800 points are twenty completed
  // sequences at the 240 that CheckUtf8Utf8 pays.
  score[kRankUtf8Utf8] -= 4800;
  score[kRankUtf8Utf8Second] -= 4800;
}

// The loop over the new pairs must come first, since it may move a pair's offset and the UTF-8
// checks after it compare neighbouring offsets. `scan_position` must point into state->text.
void CheckSpecialEncodings(DetectionState* state,
                           const uint8_t* scan_position) {
  constexpr uint32_t kChecked = kIso2022Flag | kUtf8Flag | kUtf8Utf8Flag |
                                kUtf16_32Flag | kBinaryFlag | kEucJpFlag;
  if (!(state->active_special & kChecked))
    return;
  PairSet& set = state->sets[1];
  for (int i = set.pruned; i < set.count; ++i) {
    BytePair& pair = set.pairs[i];
    const uint8_t a = pair.first, b = pair.second;
    if (a == 0xFF && b == 0xFF) {
      for (int rank : {kRankUtf32Be, kRankUtf32Le, kRankUtf16Be, kRankUtf16Le})
        state->score[rank] -= 600;
    } else if (a == 0x00 && b == 0x00) {
      state->score[kRankUtf16Be] -= 600;
      state->score[kRankUtf16Le] -= 600;
      // UTF-32BE text such as 00 00 00 61 has a zero pair at a multiple of 4, UTF-32LE text such
      // as 61 00 00 00 at 1 or 2 past one. A pair at 3 spans two characters and favours neither.
      switch (pair.offset & 3) {
        case 0:
          state->score[kRankUtf32Le] -= 600;
          state->score[kRankUtf32Be] += 60;
          break;
        case 1:
        case 2:
          state->score[kRankUtf32Be] -= 600;
          state->score[kRankUtf32Le] += 60;
          break;
        default:
          break;
      }
    } else if (a == 0x00 && IsPrintable(b) && (pair.offset & 1)) {
      // Later contiguity tests then see UTF-16 text as one run.
      pair.offset -= 1;
    }
    if (state->active_special & kBinaryFlag)
      CheckBinary(state, pair);
  }
  if (state->active_special & kUtf8Flag)
    CheckUtf8(state);
  if (state->active_special & kUtf8Utf8Flag)
    CheckUtf8Utf8(state);
  if (state->active_special & kIso2022Flag)
    CheckIso2022(state);
  if (state->active_special & kHzFlag) {
    // HZ markers live in the 7-bit pair set, which stays empty here.
    state->score[kRankHz] = std::min(state->score[kRankHz], 0);
  }
  if (state->active_special & kEucJpFlag)
    CheckEucJp(state);
  if ((state->active_special & 0xFF) >= 0x40 && set.count > set.pruned) {
    const int p = static_cast<int>(scan_position - state->text);
    const int f = set.pairs[0].offset;
    if (f > 6143 || p > 8191) {
      AddToUtf16And32AndBinary(state, -2400);
    } else {
      // Weighs density from the first pair to the scan position. Ten pairs over 400 bytes are
      // sparse, as 320 < 400, and cost 2400; ten over 80 bytes are dense, as 80 >= 80, and earn 60
      // once two quadrants have been seen.
      if (32 * set.count < p - f)
        AddToUtf16And32AndBinary(state, -2400);
      if (set.count >= 8 && 8 * set.count >= p - f &&
          state->binary_quadrant_count >= 2) {
        AddToUtf16And32AndBinary(state, 60);
      }
    }
  }
}

// Has to run after the last call of CheckSpecialEncodings, which builds up the states and totals
// read here.
void ApplyEndOfTextAdjustments(DetectionState* state) {
  int* score = state->score;
  // A state other than 0 means that the pairs ended inside a sequence or after an error.
  if (state->utf8_state != 0)
    score[kRankUtf8] -= 120;
  if (state->utf8utf8_state != 0)
    score[kRankUtf8Utf8] -= 120;
  // If no double sequence was completed either, the next test takes another 4800, so double UTF-8
  // loses 9600 in all.
  if (state->utf8_total == 0) {
    score[kRankUtf8] -= 4800;
    score[kRankUtf8Utf8] -= 4800;
  }
  if (state->utf8utf8_total == 0)
    score[kRankUtf8Utf8] -= 4800;
  if (state->binary_quadrant_count == 3)
    score[kRankBinary] -= 1200;
  else if (state->binary_quadrant_count < 3)
    score[kRankBinary] -= 2400;

  const PairSet& set = state->sets[1];
  if ((state->active_special & kIso2022Flag) && set.count > 0 &&
      set.pairs[0].first == 0x1B && set.pairs[0].second == '$') {
    // The two bytes after ESC $ are read from the text itself, as they need not be in the pair
    // set; both must lie before scan_limit.
    const uint8_t* designation = state->text + set.pairs[0].offset + 2;
    if (state->scan_limit - designation < 2) {
      PenaliseIso2022(state, 600);
      return;
    }
    const uint8_t c0 = designation[0], c1 = designation[1];
    // ESC $ @ and ESC $ B designate Japanese sets, ESC $ ) C the Korean one, ESC $ ) A and ESC $ )
    // G Chinese ones. Anything else leaves the scores as they are.
    if (c0 == 0x40 || c0 == 'B') {
      score[kRankIso2022Jp] += 600;
      score[kRankIso2022Cn] -= 600;
      score[kRankIso2022Kr] -= 600;
    } else if (c0 == ')' && c1 == 'C') {
      score[kRankIso2022Kr] += 600;
      score[kRankIso2022Cn] -= 600;
      score[kRankIso2022Jp] -= 600;
    } else if (c0 == ')' && (c1 == 'A' || c1 == 'G')) {
      score[kRankIso2022Cn] += 600;
      score[kRankIso2022Kr] -= 600;
      score[kRankIso2022Jp] -= 600;
    }
  }
}

// At first a pair leads to scoring only if it is at a multiple of eight in its batch or its own
// trigram has value 2 or 3. Once do_latin_trigrams is set, each pair does.
void ScoreLatinTrigrams(DetectionState* state,
                        const BytePair& pair,
                        int index_in_batch) {
  const uint8_t* text = state->text;
  const int32_t offset = pair.offset;
  if (!state->do_latin_trigrams && index_in_batch % 8 != 0) {
    // A pair at the start of the text has no byte before it: count it as 0
    // rather than read before the text.
    const uint8_t before = offset > 0 ? text[offset - 1] : 0;
    const int value = LatinTrigramValue(before, pair.first, pair.second);
    if (value != 2 && value != 3)
      return;
  }
  // Offset 70 gives block 64: positions 64 to 95 are scored and the mark moves to 96, so a later
  // pair at 80 does not count the same bytes again.
  const int32_t block = offset & ~31;
  if (block < state->trigram_high_water)
    return;
  // A trigram reads two bytes ahead of its position, so the window ends two bytes before the scan
  // limit.
  const int32_t last = static_cast<int32_t>(state->scan_limit - text) - 2;
  int net = 0;
  // Each byte's class is looked up once as the window slides.
  int c0 = block < last ? TrigramClass(text[block]) : 0;
  int c1 = block < last ? TrigramClass(text[block + 1]) : 0;
  for (int32_t pos = block; pos < block + 32 && pos < last; ++pos) {
    const int c2 = TrigramClass(text[pos + 2]);
    // A table entry is chosen by the first two classes and packs a two-bit value for each class of
    // the third byte.
    const int value =
        static_cast<int>((kLatinTrigramTable[c0 * 32 + c1] >> (c2 * 2)) & 3);
    c0 = c1;
    c1 = c2;
    switch (value) {
      case 1:
        for (int rank : {kRankLatin1, kRankCp1252, kRankLatin9})
          state->score[rank] += 60;
        --net;
        break;
      case 2:
        for (int rank : {kRankLatin2, kRankCp1250})
          state->score[rank] += 60;
        ++net;
        break;
      case 3:
        for (int rank : {kRankLatin7, kRankCp1257, kRankLatin4, kRankLatin6})
          state->score[rank] += 60;
        ++net;
        break;
      default:
        break;
    }
  }
  // Values 2 and 3 outnumbered value 1 in this block, so from now on the pairs are no longer
  // sampled.
  if (net > 0)
    state->do_latin_trigrams = true;
  state->trigram_high_water = block + 32;
}

Encoding Rescore(DetectionState* state, Encoding result) {
  const PairSet& set = state->sets[1];
  const uint8_t* text = state->text;
  const int length = static_cast<int>(state->text_end - text);
  // Neighbours outside the text read as 0, like an ASCII byte, so a letter at either end can still
  // count as isolated.
  auto byte_at = [&](int32_t offset) -> uint8_t {
    return offset >= 0 && offset < length ? text[offset] : 0;
  };
  bool changed = false;
  for (int i = 0; i < set.count; ++i) {
    const int32_t o = set.pairs[i].offset;
    const uint8_t p = byte_at(o - 1), c = byte_at(o), n1 = byte_at(o + 1),
                  n2 = byte_at(o + 2);
    // Bits 0x80, 0x08 and 0x02 are the high bits of the previous and the next two bytes; 0x20 is
    // the 0x40 bit of the current one. E9 between "f" and " a" gives 0x20, while a letter deep in
    // a run of high bytes gives 0xAA.
    const int pattern = (p & 0x80) | ((c & 0x40) >> 1) | ((n1 & 0x80) >> 4) |
                        ((n2 & 0x80) >> 6);
    if (pattern == 0x20) {
      // An isolated letter from 0xC0 between ASCII bytes: Latin-like.
      AddToFlagged(state, kLatinFlag, 60);
      changed = true;
    } else if (pattern == 0xAA) {
      AddToFlagged(state, kLatinFlag, -60);
      changed = true;
    }
  }
  if (!changed)
    return result;
  // The scores have moved, so the top two must be found again before pruning and reliability are
  // worked out and top_rank is read.
  FindTopTwo(state);
  PruneCandidates(state, kReliableMargin, /*drop_weak_structural=*/false);
  SetReliability(state, kReliableMargin);
  return kRankedEncodings[state->top_rank].encoding;
}

// Adds to `scores` without clearing them, so the caller passes zeros. Pairs start at a byte from
// 0x80 and take the next byte whatever it is.
void RobustScan(const uint8_t* text,
                int length,
                const int* candidate_ranks,
                int candidate_count,
                int* scores) {
  const int limit = std::min(length, kScanLimitBytes);
  const int early_stop = std::min(length, 64 * 1024);
  const EncodingProbEntry* entries[kNumRankedEncodings];
  for (int c = 0; c < candidate_count; ++c)
    entries[c] = kEncodingProbTable[candidate_ranks[c]];
  int bigrams = 0;
  int pos = 0;
  while (pos < limit) {
    if (limit - pos >= 4 &&
        !((text[pos] | text[pos + 1] | text[pos + 2] | text[pos + 3]) & 0x80)) {
      pos += 4;
      continue;
    }
    const uint8_t a = text[pos];
    if (a < 0x80) {
      ++pos;
      continue;
    }
    // A last byte without a partner is left out. The test is against `length`, so a pair may reach
    // one byte past `limit` but not past the text.
    if (pos + 1 >= length)
      break;
    const uint8_t b = text[pos + 1];
    for (int c = 0; c < candidate_count; ++c) {
      const EncodingProbEntry& entry = *entries[c];
      // For 83 65 the cell is 0x86, from the two high nibbles. If its low bit is set, the detail
      // comes from table 3 at (3 << 5) | 5 = 101, otherwise from the entry's default.
      const int cell = entry.cell[(a & 0xF0) | (b >> 4)];
      const int detailed =
          (cell & 1)
              ? entry.detailed[(b >> 5) & 3][((a & 0x1F) << 5) | (b & 0x1F)]
              : entry.default_detailed;
      scores[c] += entry.first_byte[a ^ (b & 0x80)] + entry.second_byte[b] +
                   cell + detailed;
    }
    ++bigrams;
    pos += 2;
    // Past 64 KiB, a little over a thousand pairs are enough; text with fewer is read on up to the
    // limit.
    if (pos >= early_stop && bigrams > 1000)
      break;
  }
}

Encoding Rescan(DetectionState* state,
                Encoding result,
                bool first_reliable,
                const uint8_t* scan_position,
                bool* reliable) {
  const uint8_t* text = state->text;
  const uint8_t* end = state->text_end;
  // With 800 or fewer bytes unscanned, the first answer stands and `*reliable` is left as the
  // caller set it.
  if (end - scan_position < 801)
    return result;
  const Encoding declared = state->bom_hint;
  const Encoding second = kRankedEncodings[state->second_rank].encoding;

  // Start in the middle of the unscanned rest, just after an ASCII byte so
  // that the pass does not begin inside a character.
  const uint8_t* start = scan_position + (end - scan_position) / 2;
  const uint8_t* back_limit = std::max(scan_position, start - 192);
  while (start > back_limit && start[-1] >= 0x80)
    --start;
  // An even offset keeps two-byte units in step. When the offset was odd, this moves back onto the
  // ASCII byte found above, if there was one, and so not into a character.
  start = text + ((start - text) & ~static_cast<ptrdiff_t>(1));

  const CoreResult again =
      DetectEncodingCore(start, static_cast<int>(end - start), /*rescan=*/true);
  *reliable = again.reliable;
  const Encoding r2 = again.encoding;
  // An answer of 7-bit ASCII says nothing about the high bytes seen earlier, so it goes straight
  // to the comparison over the whole text.
  if (r2 != ASCII_7BIT) {
    Encoding answer = result;
    if (CompatibleEncodings(declared, r2)) {
      answer = EncodingPriorityTable[r2] > EncodingPriorityTable[declared]
                   ? r2
                   : declared;
    }
    // Two reliable passes that agree settle the matter without the declared encoding; priority
    // picks between compatible names.
    if (first_reliable && again.reliable && CompatibleEncodings(result, r2)) {
      return EncodingPriorityTable[r2] > EncodingPriorityTable[result] ? r2
                                                                       : result;
    }
    // Gets past this test only when the first pass was unreliable, so the second must also agree
    // with the declared encoding.
    if (again.reliable && CompatibleEncodings(result, r2) &&
        CompatibleEncodings(declared, r2)) {
      return answer;
    }
  }

  int ranks[5];
  int count = 0;
  // The order is one of preference: the comparison below is strict, so on equal scores the earlier
  // entry wins. Unknown, unranked and repeated encodings are dropped.
  for (Encoding encoding : {result, second, r2, again.second_best, declared}) {
    if (encoding == UNKNOWN_ENCODING)
      continue;
    const int rank = RankOf(encoding);
    if (rank < 0 || std::find(ranks, ranks + count, rank) != ranks + count)
      continue;
    ranks[count++] = rank;
  }
  int scores[5] = {};
  RobustScan(text, static_cast<int>(end - text), ranks, count, scores);
  int best = 0;
  for (int i = 1; i < count; ++i) {
    if (scores[i] > scores[best])
      best = i;
  }
  return count > 0 ? kRankedEncodings[ranks[best]].encoding : UNKNOWN_ENCODING;
}

}  // namespace text_encoding_detection
