// The state of one detection call and the steps that work on it, shared by
// the scoring core (compact_enc_det.cc) and the structural checks and
// rescans (detection_checks.cc). Internal to this unit; tests use it to
// check single steps.
#ifndef TEXT_ENCODING_DETECTION_DETECTION_STATE_H_
#define TEXT_ENCODING_DETECTION_DETECTION_STATE_H_

#include <stdint.h>

#include "text_encoding_detection/encoding.h"
#include "text_encoding_detection/encoding_tables.h"

namespace text_encoding_detection {

// Ranks the steps name.
enum Rank : int {
  kRankAscii = 0,
  kRankLatin1 = 1,
  kRankUtf8 = 2,
  kRankGb = 3,
  kRankCp1252 = 4,
  kRankEucKr = 5,
  kRankShiftJis = 6,
  kRankEucJp = 7,
  kRankBig5 = 8,
  kRankLatin2 = 9,
  kRankCp1256 = 11,
  kRankCp1250 = 12,
  kRankLatin5 = 13,
  kRankThai = 14,
  kRankLatin9 = 15,
  kRankCp1257 = 16,
  kRankGbk = 19,
  kRankIso2022Jp = 21,
  kRankCp1254 = 22,
  kRankCp932 = 24,
  kRankCp874 = 28,
  kRankLatin7 = 29,
  kRankLatin4 = 30,
  kRankGb18030 = 32,
  kRankIso8859_6 = 34,
  kRankBig5Hkscs = 35,
  kRankUtf16Be = 37,
  kRankUtf16Le = 39,
  kRankHz = 40,
  kRankCsn369103 = 41,
  kRankIso2022Kr = 42,
  kRankLatin6 = 43,
  kRankUtf7 = 44,
  kRankIso2022Cn = 45,
  kRankUtf32Be = 56,
  kRankUtf32Le = 57,
  kRankBinary = 58,
  kRankUtf8Utf8 = 59,
  kRankUtf8Utf8Second = 66,
};

inline constexpr int kMaxPairs = 48;
inline constexpr int kScanLimitBytes = 256 * 1024;
inline constexpr int kChunkBytes = 16 * 1024;
inline constexpr int kInitialPruneMargin = 1200;
inline constexpr int kZeroCellPenalty = 600;
inline constexpr int kReliableMargin = 300;

enum class PruneRule { kNormal, kSlowEnd, kFinal };

struct BytePair {
  uint8_t first;
  uint8_t second;
  int32_t offset;
};

struct PairSet {
  BytePair pairs[kMaxPairs];
  int count = 0;
  int pruned = 0;
};

struct DetectionState {
  const uint8_t* text = nullptr;
  const uint8_t* text_end = nullptr;
  const uint8_t* scan_limit = nullptr;
  // Offsets from `text`.
  int32_t last_prune = 0;
  int32_t last_pair = -1;

  bool done = false;
  bool reliable = false;
  int favoured_ranks[2] = {kRankCp1252, kRankAscii};
  int prune_count = 0;

  bool looking_for_latin_trigrams = false;
  bool do_latin_trigrams = false;
  int32_t trigram_high_water = 0;

  int utf8_state = 0;
  int utf8_counts[5] = {};
  int utf8_total = 0;
  int utf8utf8_state = 0;
  int utf8utf8_phase = 0;
  int utf8utf8_counts[5] = {};
  int utf8utf8_total = 0;
  int iso2022_state = 0;
  bool eucjp_in_three_byte = false;
  uint32_t binary_quadrants_seen = 0;
  int binary_quadrant_count = 0;
  uint32_t binary_buckets_seen = 0;
  int binary_bucket_count = 0;

  int first_byte_buckets[8] = {};
  uint32_t active_special = ~0u;

  Encoding tld_hint = UNKNOWN_ENCODING;
  Encoding http_hint = UNKNOWN_ENCODING;
  Encoding meta_hint = UNKNOWN_ENCODING;
  Encoding bom_hint = UNKNOWN_ENCODING;

  uint8_t ring[4][2] = {};
  int ring_used = 0;
  int ring_next = 0;

  int top_rank = kRankAscii;
  int second_rank = kRankAscii;
  int top_score = -1;
  int second_score = -1;
  int prune_margin = kInitialPruneMargin;

  int candidates[kNumRankedEncodings] = {};
  int candidate_count = 0;
  int score[kNumRankedEncodings] = {};

  // Set 0 holds 7-bit mail markers and stays empty in this system's use.
  PairSet sets[2];
};

// The outputs of one core pass.
struct CoreResult {
  Encoding encoding = ASCII_7BIT;
  Encoding second_best = ASCII_7BIT;
  int bytes_consumed = 0;
  bool reliable = false;
};

// The core pass over [text, text + length); `rescan` marks the second pass
// of Rescan, which keeps its answer.
CoreResult DetectEncodingCore(const uint8_t* text, int length, bool rescan);

// The answer callers see: encodings they are not meant to act on (the
// carriers' variants, UTF-16, UTF-7, binary, double UTF-8 and others) are
// reported as 7-bit ASCII.
Encoding MapToReportedEncoding(Encoding encoding);

// Sets up `state` for a pass over [text, text + length): candidates,
// priors and the scan limit.
void InitDetectionState(DetectionState* state, const uint8_t* text, int length);

// Records a pair at `position` in set 1; true when a prune ran.
bool RecordPair(DetectionState* state,
                uint8_t first,
                uint8_t second,
                const uint8_t* position);

void ScoreAndPrune(DetectionState* state,
                   PruneRule rule,
                   const uint8_t* scan_position);

void FindTopTwo(DetectionState* state);

// Sets `reliable` (and `done`) from the top two scores and the candidates
// left, with `margin` as the lead that counts as reliable.
void SetReliability(DetectionState* state, int margin);

// Keeps the candidates within `margin` of the top score.
void PruneCandidates(DetectionState* state,
                     int margin,
                     bool drop_weak_structural);

// Structural steps.
void ScoreLeadingBytes(DetectionState* state, const uint8_t* text, int length);
void CheckSpecialEncodings(DetectionState* state, const uint8_t* scan_position);
void ApplyEndOfTextAdjustments(DetectionState* state);
// `index_in_batch` counts the pairs of this prune from 0.
void ScoreLatinTrigrams(DetectionState* state,
                        const BytePair& pair,
                        int index_in_batch);

Encoding Rescore(DetectionState* state, Encoding result);
Encoding Rescan(DetectionState* state,
                Encoding result,
                bool first_reliable,
                const uint8_t* scan_position,
                bool* reliable);
// Adds each candidate rank's bigram scores over the text to `scores`.
void RobustScan(const uint8_t* text,
                int length,
                const int* candidate_ranks,
                int candidate_count,
                int* scores);

}  // namespace text_encoding_detection

#endif  // TEXT_ENCODING_DETECTION_DETECTION_STATE_H_
