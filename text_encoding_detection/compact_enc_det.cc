/*
 * Guesses the encoding of a byte text by scoring candidate encodings on its telling byte pairs.
 * DetectEncodingCore fills a DetectionState and records pairs, first chunk by chunk and then in a
 * faster pass over the high bytes. After every eight recorded pairs a round adds points, finds the
 * two best ranks, drops candidates too far behind and judges reliability; a final round follows
 * the scan. Scores, tables and candidates are indexed by rank, and the winner becomes an Encoding
 * only at the end.
 */
#include "text_encoding_detection/compact_enc_det.h"

#include <stddef.h>

#include <algorithm>

#include "text_encoding_detection/detection_state.h"
#include "text_encoding_detection/encoding_prob_table.h"
#include "text_encoding_detection/most_likely_rank_table.h"

namespace text_encoding_detection {

namespace {

// Control characters other than TAB, LF, FF and CR, DEL, and every byte
// with the top bit set.
bool IsInteresting(uint8_t byte) {
  return byte <= 0x08 || byte == 0x0B || (byte >= 0x0E && byte <= 0x1F) ||
         byte >= 0x7F;
}

bool IsPrintableText(uint8_t byte) {
  return (byte >= 0x20 && byte <= 0x7E) || byte == '\t' || byte == '\n' ||
         byte == '\r';
}

struct RankFlagTable {
  uint32_t flags[kNumRankedEncodings];
};

// The flags of each rank's encoding, looked up per candidate and pair.
const uint32_t* RankFlags() {
  static const RankFlagTable table = [] {
    RankFlagTable t{};
    for (int rank = 0; rank < kNumRankedEncodings; ++rank)
      t.flags[rank] = EncodingFlags[kRankedEncodings[rank].encoding];
    return t;
  }();
  return table.flags;
}

uint32_t FlagsOfRank(int rank) {
  return RankFlags()[rank];
}

Encoding BaseOfRank(int rank) {
  return BaseEncodingTable[kRankedEncodings[rank].encoding];
}

// Both bytes index one flat table: 0xC3 0xA9 reads entry 195 * 256 + 169 = 50089.
int MostLikelyRank(const BytePair& pair) {
  return kMostLikelyRankTable[pair.first * 256 + pair.second];
}

// After a control byte only the second byte's high nibble counts, so 0x1B 0x28 is a repeat of 0x1B
// 0x24 and scores nothing while that is in the ring.
bool SameAsRingEntry(const uint8_t entry[2], const BytePair& pair) {
  if (entry[0] != pair.first)
    return false;
  if (pair.first < 0x20)
    return (entry[1] >> 4) == (pair.second >> 4);
  return entry[1] == pair.second;
}

// Both bytes at 0xC0 or above, as in letters of the single-byte non-Latin
// alphabets.
bool BothHigh(const BytePair& pair) {
  return pair.first >= 0xC0 && pair.second >= 0xC0;
}

// For 0xC3 0xA9 the two high nibbles pick cell 0xCA. If its value is odd, the detail comes from
// table 1 at 3 * 32 + 9 = 105, otherwise it is the default. The first-byte index is 0xC3 ^ 0x80 =
// 0x43, so the second byte's top bit switches to the other half of that table. A zero cell gives
// no points and leaves the penalty to the caller.
int PairScore(int rank, uint8_t a, uint8_t b, bool* zero_cell) {
  const EncodingProbEntry& entry = *kEncodingProbTable[rank];
  const int cell = entry.cell[(a & 0xF0) | (b >> 4)];
  *zero_cell = cell == 0;
  if (cell == 0)
    return 0;
  const int detailed =
      (cell & 1) ? entry.detailed[(b >> 5) & 3][((a & 0x1F) << 5) | (b & 0x1F)]
                 : entry.default_detailed;
  return cell + entry.first_byte[a ^ (b & 0x80)] + entry.second_byte[b] +
         detailed;
}

// The last byte of the text, when the scan stopped on it and it is
// interesting, pairs with a space.
bool RecordLastByte(DetectionState* state, const uint8_t* src) {
  // There is no src[1] to pair with here. The first test also keeps src from being read once a
  // pair step has moved it to the end.
  if (src == state->text_end - 1 && src < state->scan_limit &&
      IsInteresting(*src)) {
    RecordPair(state, *src, ' ', src);
    return true;
  }
  return false;
}

}  // namespace

// Folds the encodings that are not reported into ASCII_7BIT. The range tests rely on the numeric
// order of the enum, so a value added inside a range is folded too.
Encoding MapToReportedEncoding(Encoding encoding) {
  switch (encoding) {
    case CHINESE_EUC_DEC:
    case CHINESE_CNS:
    case CHINESE_BIG5_CP950:
    case JAPANESE_CP932:
    case MSFT_CP874:
    case ISO_2022_KR:
      return ASCII_7BIT;
    default:
      break;
  }
  if ((encoding >= ISO_2022_CN && encoding <= JAGRAN) ||
      (encoding >= UTF7 && encoding <= UTF16LE) || encoding >= BINARYENC) {
    return ASCII_7BIT;
  }
  return encoding;
}

void InitDetectionState(DetectionState* state,
                        const uint8_t* text,
                        int length) {
  state->text = text;
  state->text_end = text + length;
  state->scan_limit = text + std::min(length, kScanLimitBytes);
  state->candidate_count = 0;
  for (int rank = 0; rank < kNumRankedEncodings; ++rank) {
    const uint32_t flags = FlagsOfRank(rank);
    if (!(flags & kExcludedFlag))
      state->candidates[state->candidate_count++] = rank;
    state->score[rank] =
        (flags & kStructural) ? 0 : kRankedEncodings[rank].prior;
  }
  // The variants start below their base encoding, which leads until pairs tell them apart. These
  // lines read scores the loop has set, so they must follow it. Big5 is saved first because it is
  // lowered itself: from 300 it goes to 240 and the HKSCS variant to 180.
  state->score[kRankCp932] = state->score[kRankShiftJis] - 60;
  state->score[kRankGbk] = state->score[kRankGb] - 60;
  state->score[kRankGb18030] = state->score[kRankGb] - 60;
  const int big5 = state->score[kRankBig5];
  state->score[kRankBig5Hkscs] = big5 - 120;
  state->score[kRankBig5] = big5 - 60;
  state->looking_for_latin_trigrams = true;
}

// Returns true only when a scoring round was called, which tells the scan loops to look at done.
// When the set is full the new pair is not stored; done is set and a last round takes in pairs
// still unscored.
bool RecordPair(DetectionState* state,
                uint8_t first,
                uint8_t second,
                const uint8_t* position) {
  PairSet& set = state->sets[1];
  // Once 17 pairs are held, further pairs that begin with a zero byte are skipped, so runs of
  // zeros cannot fill the set.
  if (set.count > 16 && first == 0x00)
    return false;
  if (set.count < kMaxPairs) {
    set.pairs[set.count++] = {first, second,
                              static_cast<int32_t>(position - state->text)};
    state->last_pair = static_cast<int32_t>(position - state->text);
  } else {
    state->done = true;
  }
  if (set.count % 8 == 0 || state->done) {
    // The last byte of the text pairs with a space that is not there.
    const uint8_t* scan_position =
        state->text_end - position >= 2 ? position + 2 : state->text_end;
    ScoreAndPrune(state, PruneRule::kNormal, scan_position);
    return true;
  }
  return false;
}

// The second must have another base encoding than the top, so a variant of the winner does not
// pass for a rival. Scores 100 and 120 of one base and 90 of another give 120 and 90, not 120 and
// 100. On a tie the earlier candidate stays.
void FindTopTwo(DetectionState* state) {
  int top = -1, second = -1;
  int top_score = -1, second_score = -1;
  for (int i = 0; i < state->candidate_count; ++i) {
    const int rank = state->candidates[i];
    const int score = state->score[rank];
    if (score > top_score) {
      if (top >= 0 && BaseOfRank(top) != BaseOfRank(rank)) {
        second = top;
        second_score = top_score;
      }
      top = rank;
      top_score = score;
    } else if (score > second_score && BaseOfRank(rank) != BaseOfRank(top)) {
      second = rank;
      second_score = score;
    }
  }
  // With every score at -1 or below the walk finds no top: the former top
  // rank stays, with the walk's starting score.
  if (top >= 0)
    state->top_rank = top;
  state->top_score = top_score;
  state->second_rank = second >= 0 ? second : state->top_rank;
  state->second_score = second_score;
}

// Compacts the list in place and in order; kept never passes i, so no unread entry is overwritten.
// With a top score of 500 and a margin of 300, a score of 200 stays and 199 goes. The survivors'
// flags are gathered afresh, and the slow scan goes on only while they include a structural one.
void PruneCandidates(DetectionState* state,
                     int margin,
                     bool drop_weak_structural) {
  const int floor = state->top_score - margin;
  int kept = 0;
  uint32_t special = 0;
  for (int i = 0; i < state->candidate_count; ++i) {
    const int rank = state->candidates[i];
    const int score = state->score[rank];
    if (score < floor)
      continue;
    if (drop_weak_structural && (FlagsOfRank(rank) & kStructural) &&
        score < 1 && rank != state->top_rank) {
      continue;
    }
    state->candidates[kept++] = rank;
    special |= FlagsOfRank(rank);
  }
  state->candidate_count = kept;
  state->active_special = special;
}

// Judged afresh each round: a clear lead, no pairs at all, or a single pair that points to the top
// rank. One remaining candidate, or two or three of one base after at least three rounds, also
// ends the scan.
void SetReliability(DetectionState* state, int margin) {
  const PairSet& set = state->sets[1];
  state->reliable =
      state->top_score - state->second_score >= margin || set.count == 0;
  if (set.count == 1 && MostLikelyRank(set.pairs[0]) == state->top_rank)
    state->reliable = true;
  bool one_family = false;
  if (state->candidate_count >= 2 && state->candidate_count <= 3 &&
      state->prune_count >= 3) {
    one_family = true;
    const Encoding base = BaseOfRank(state->candidates[0]);
    for (int i = 1; i < state->candidate_count; ++i)
      one_family = one_family && BaseOfRank(state->candidates[i]) == base;
  }
  if (state->candidate_count == 1 || one_family) {
    state->reliable = true;
    state->done = true;
  }
}

// Scores the pairs recorded since the last round, then picks the top two, prunes and judges
// reliability. A final round skips the early returns, so the end-of-text steps run even when
// nothing new was recorded.
void ScoreAndPrune(DetectionState* state,
                   PruneRule rule,
                   const uint8_t* scan_position) {
  ++state->prune_count;
  PairSet& set = state->sets[1];
  if (rule != PruneRule::kFinal) {
    if (state->candidate_count < 2) {
      state->done = true;
      return;
    }
    if (state->sets[0].count == state->sets[0].pruned &&
        set.count == set.pruned) {
      return;
    }
  }

  const uint32_t* rank_flags = RankFlags();
  int scored = 0;
  bool any_high_first_byte = false;
  bool have_penalised = false;
  uint8_t penalised[2] = {0, 0};
  for (int i = set.pruned; i < set.count; ++i) {
    const BytePair& pair = set.pairs[i];
    if (pair.first >= 0x80)
      any_high_first_byte = true;
    // The ring holds the last four pairs that were not repeats, so a run of one pair scores once.
    bool repeat = false;
    for (int r = 0; r < state->ring_used; ++r)
      repeat = repeat || SameAsRingEntry(state->ring[r], pair);
    if (!repeat) {
      state->ring[state->ring_next][0] = pair.first;
      state->ring[state->ring_next][1] = pair.second;
      state->ring_next = (state->ring_next + 1) & 3;
      state->ring_used = std::min(state->ring_used + 1, 4);

      state->score[state->favoured_ranks[0]] += 15;
      state->score[state->favoured_ranks[1]] += 15;

      // Worked out before the candidates are walked, so one pair costs each candidate with a zero
      // cell the same. The pair penalised last costs nothing more in this round, even after it has
      // left the ring.
      const bool same_as_penalised = have_penalised &&
                                     penalised[0] == pair.first &&
                                     penalised[1] == pair.second;
      bool penalised_now = false;
      // Three bits of the first byte and two of the second give 0 to 31, so the shift stays within
      // 32 bits: 0xC3 0xA9 is 6 * 4 + 2 = 26.
      const int bucket = (pair.first >> 5) * 4 + (pair.second >> 6);
      const bool bucket_seen = state->binary_buckets_seen & (1u << bucket);
      // A run of letters from 0xC0 favours the single-byte non-Latin sets.
      const bool high_run = i > 0 &&
                            pair.offset == set.pairs[i - 1].offset + 2 &&
                            (BothHigh(pair) || BothHigh(set.pairs[i - 1]));
      for (int c = 0; c < state->candidate_count; ++c) {
        const int rank = state->candidates[c];
        if (high_run && (rank_flags[rank] & kNonLatinSingleByteFlag))
          state->score[rank] += 15;
        bool zero_cell = false;
        int points = PairScore(rank, pair.first, pair.second, &zero_cell);
        if (zero_cell) {
          if (!same_as_penalised) {
            state->score[rank] -= kZeroCellPenalty;
            penalised_now = true;
          }
          continue;
        }
        // Binary data spreads over every bucket; repeats in one say less.
        if (rank == kRankBinary && bucket_seen)
          points >>= 2;
        state->score[rank] += points;
      }
      if (penalised_now) {
        have_penalised = true;
        penalised[0] = pair.first;
        penalised[1] = pair.second;
      }
      // The index counts from the start of the set, so only the first 16 recorded pairs can earn
      // this bonus, whichever round they fall in.
      if (i < 16)
        state->score[MostLikelyRank(pair)] += 15;
      if (state->do_latin_trigrams || state->looking_for_latin_trigrams)
        ScoreLatinTrigrams(state, pair, i - set.pruned);
      ++scored;
    }
    ++state->first_byte_buckets[pair.first >> 5];
  }
  // Pairs without a single high first byte speak against two-byte encodings: three scored pairs
  // cost each such candidate 180.
  if (scored > 0 && !any_high_first_byte) {
    for (int c = 0; c < state->candidate_count; ++c) {
      const int rank = state->candidates[c];
      if (FlagsOfRank(rank) & kTwoByteFlag)
        state->score[rank] -= 60 * scored;
    }
  }

  if (state->active_special != 0)
    CheckSpecialEncodings(state, scan_position);

  state->last_prune = static_cast<int32_t>(scan_position - state->text);
  state->sets[0].pruned = state->sets[0].count;
  set.pruned = set.count;

  if (rule == PruneRule::kFinal)
    ApplyEndOfTextAdjustments(state);

  FindTopTwo(state);

  // The margin is copied before it shrinks, so the smaller one counts from the next round. From
  // 900, rounds with scored pairs take it to 600, then 300, where it stays. A binary top doubles
  // this round's margin, which keeps more rivals.
  int margin = state->prune_margin;
  if (state->top_rank == kRankBinary)
    margin *= 2;
  if (state->prune_margin > 300)
    state->prune_margin -= scored > 0 ? 300 : 150;
  PruneCandidates(state, margin, rule == PruneRule::kSlowEnd);

  if (rule == PruneRule::kFinal) {
    // With no pair recorded, a top rank outside this list has no pair to support it, so ASCII
    // replaces it.
    if (set.count == 0) {
      switch (state->top_rank) {
        case kRankIso2022Jp:
        case kRankHz:
        case kRankIso2022Kr:
        case kRankUtf7:
        case kRankIso2022Cn:
        case kRankBinary:
          break;
        default:
          state->top_rank = kRankAscii;
          state->score[kRankAscii] += 1200;
          break;
      }
    }
    // C1 controls never occur in the ISO Latin and Thai sets, and always
    // in their Windows siblings' text.
    const bool saw_c1 = state->first_byte_buckets[4] > 0;
    // Bucket 4 counts pairs whose first byte is 0x80 to 0x9F. A 0x93 there turns Latin-1 into
    // CP1252; without one CP1252 goes back to Latin-1. CP1256 has no way back.
    int mapped = state->top_rank;
    if (saw_c1) {
      if (mapped == kRankLatin1)
        mapped = kRankCp1252;
      else if (mapped == kRankLatin5)
        mapped = kRankCp1254;
      else if (mapped == kRankThai)
        mapped = kRankCp874;
      else if (mapped == kRankIso8859_6)
        mapped = kRankCp1256;
    } else {
      if (mapped == kRankCp1252)
        mapped = kRankLatin1;
      else if (mapped == kRankCp874)
        mapped = kRankThai;
      else if (mapped == kRankCp1254)
        mapped = kRankLatin5;
    }
    if (mapped != state->top_rank) {
      state->top_rank = mapped;
      state->score[mapped] += 1200;
    }
    state->top_score = state->score[state->top_rank];
  }

  SetReliability(state, kReliableMargin);
}

CoreResult DetectEncodingCore(const uint8_t* text, int length, bool rescan) {
  CoreResult result;
  if (length <= 0) {
    result.encoding = ISO_8859_1;
    result.reliable = true;
    return result;
  }
  if (length <= 500 && std::all_of(text, text + length, IsPrintableText)) {
    result.encoding = ASCII_7BIT;
    result.reliable = true;
    return result;
  }

  // A few KB on the stack, discarded with the call.
  DetectionState state;
  InitDetectionState(&state, text, length);
  ScoreLeadingBytes(&state, text, length);

  const uint8_t* src = text;
  const uint8_t* limit = state.scan_limit;
  // Points at the chunk's last byte, not past it, so src[1] is inside the text for each pair taken
  // below it.
  const uint8_t* chunk_end = text + std::min(length, kChunkBytes) - 1;
  if (chunk_end > limit - 1)
    chunk_end = limit - 1;
  bool last_byte_done = false;

  // Slow scan, chunk by chunk, while structural candidates remain.
  while (true) {
    while (src < chunk_end) {
      if (!IsInteresting(*src)) {
        ++src;
        continue;
      }
      const bool pruned = RecordPair(&state, src[0], src[1], src);
      src += 2;
      if (pruned && (state.done || !(state.active_special & kStructural)))
        break;
    }
    last_byte_done = RecordLastByte(&state, src) || last_byte_done;
    if (last_byte_done)
      src = state.text_end;
    ScoreAndPrune(&state, PruneRule::kSlowEnd, src);
    if (state.done)
      break;
    if (src < limit - 1 && (state.active_special & kStructural) &&
        chunk_end < limit - 1) {
      chunk_end = std::min(chunk_end + kChunkBytes, limit - 1);
      continue;
    }
    break;
  }

  // Fast scan of the rest: only bytes from 0x80 count now.
  if (!state.done) {
    const uint8_t* last = limit - 1;
    while (src < last) {
      // Skips four bytes at once when none has its top bit set; the distance test keeps src[3]
      // before the last byte.
      if (last - src >= 4 && !((src[0] | src[1] | src[2] | src[3]) & 0x80)) {
        src += 4;
        continue;
      }
      if (*src < 0x80) {
        ++src;
        continue;
      }
      const bool pruned = RecordPair(&state, src[0], src[1], src);
      src += 2;
      if (pruned && state.done)
        break;
    }
    if (!last_byte_done && !state.done && RecordLastByte(&state, src))
      src = state.text_end;
  }

  // Runs even when done is set, since only this round applies the end-of-text adjustments and the
  // choice between sibling encodings.
  ScoreAndPrune(&state, PruneRule::kFinal, src);

  // The final choice.
  const int top = state.top_rank;
  Encoding encoding = kRankedEncodings[top].encoding;
  const bool trigrams = state.do_latin_trigrams;
  bool agree = false;
  bool skip_to_rescore = false;
  // The winner agrees if it is compatible with bom_hint or, without that hint, is Latin-1 or one
  // of a few others. The rest depend on the checks below, Rescore and Rescan.
  if (state.bom_hint != UNKNOWN_ENCODING) {
    agree = CompatibleEncodings(state.bom_hint, encoding);
  } else if (top == kRankLatin1) {
    agree = true;
    if (trigrams)
      state.reliable = true;
    skip_to_rescore = true;
  } else {
    agree = top == kRankUtf8Utf8 || top == kRankUtf8Utf8Second ||
            BaseEncodingTable[encoding] == ISO_8859_1 ||
            encoding == UNKNOWN_ENCODING || encoding == ASCII_7BIT;
  }
  if (!skip_to_rescore) {
    if (trigrams &&
        (top == kRankLatin1 || top == kRankLatin2 || top == kRankCp1250 ||
         top == kRankCp1257 || top == kRankLatin7 || top == kRankCsn369103 ||
         top == kRankUtf8Utf8 || top == kRankUtf8Utf8Second ||
         BaseEncodingTable[encoding] == ISO_8859_1 ||
         encoding == UNKNOWN_ENCODING || encoding == ASCII_7BIT)) {
      state.reliable = true;
      agree = true;
    }
    // When the call is itself a rescan, a reliable winner with at least six pairs is accepted if
    // it is among the encodings listed here.
    if (!agree && state.reliable && rescan && state.sets[1].count > 5) {
      const Encoding base = BaseEncodingTable[encoding];
      if (encoding == JAPANESE_EUC_JP || encoding == JAPANESE_SHIFT_JIS ||
          encoding == JAPANESE_CP932 || encoding == UTF8 ||
          encoding == UNKNOWN_ENCODING || encoding == ASCII_7BIT ||
          encoding == UTF8UTF8 || base == CHINESE_BIG5 || base == CHINESE_GB ||
          top == kRankEucKr) {
        agree = true;
      }
    }
  }
  if (!(agree && state.reliable))
    encoding = Rescore(&state, encoding);
  result.second_best = kRankedEncodings[state.second_rank].encoding;
  // A call with rescan set ends in this branch, so it never starts a Rescan itself. Otherwise a
  // structural result is kept but loses its reliability when it does not agree, and other results
  // go to Rescan, which may change the encoding and the reliability.
  if ((agree && state.reliable) || rescan) {
    if (!agree)
      state.reliable = false;
  } else if (EncodingFlags[encoding] & kStructural) {
    if (!agree)
      state.reliable = false;
  } else {
    bool reliable = state.reliable;
    encoding = Rescan(&state, encoding, state.reliable, src, &reliable);
    state.reliable = reliable;
  }
  result.encoding = encoding;
  result.reliable = state.reliable;
  result.bytes_consumed =
      static_cast<int>(std::min<ptrdiff_t>(src - text, length));
  return result;
}

Encoding CompactEncDet::DetectEncoding(const char* text,
                                       int text_length,
                                       const char* url_hint,
                                       const char* http_charset_hint,
                                       const char* meta_charset_hint,
                                       int encoding_hint,
                                       int language_hint,
                                       int corpus_type,
                                       bool ignore_7bit_mail_encodings,
                                       int* bytes_consumed,
                                       bool* is_reliable) {
  // Null or negative input becomes an empty text, which DetectEncodingCore answers as reliable
  // Latin-1 without reading the pointer.
  if (text == nullptr || text_length < 0)
    text_length = 0;
  const CoreResult core = DetectEncodingCore(
      reinterpret_cast<const uint8_t*>(text), text_length, /*rescan=*/false);
  if (bytes_consumed)
    *bytes_consumed = core.bytes_consumed;
  if (is_reliable)
    *is_reliable = core.reliable;
  return MapToReportedEncoding(core.encoding);
}

}  // namespace text_encoding_detection
